// The launcher's version and built-in keys. The platform library holds the configured ones; an
// executable that lists this file among its own sources, with another
// launcher_version.h first on its include path, links under that version
// instead (the linker takes an archive's copy only for symbols still missing).
#include "version.h"

#include "launcher_version.h"

namespace vdl {

extern const char kLauncherVersion[] = VDL_VERSION_TEXT;
extern const char kUserAgent[] = "VendralLauncher/" VDL_VERSION_TEXT;
extern const char kBuiltInManifestKeys[] = VDL_MANIFEST_KEYS_TEXT;

}  // namespace vdl
