// The SHA extensions source built once more on the instruction models, in its own
// namespace, so that its data flow is tested on every CPU.
#include "tests/crypto/sha_instruction_model.h"

#define detail shani_model
#include "crypto/sha256_shani.cpp"
#undef detail
