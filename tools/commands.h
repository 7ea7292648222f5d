#pragma once
// The tool's commands, one function each (client and update share publish);
// the exit code is returned.
#include "tools/options.h"

namespace vdl::tool {

int publish(const Options& o);  // client and update: publish.cpp
int keygen(const Options& o);
int verify(const Options& o);
int sign(const Options& o);
int diff(const Options& o);
int check(const Options& o);
int feed(const Options& o);

}  // namespace vdl::tool
