// A signed full-client manifest: installed when its signature verifies, refused
// before the client folder is made or a file is fetched when it does not.
#include <gtest/gtest.h>

#include "config/config.h"
#include "installer/sync.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "tests/installer/installertest.h"
#include "tests/support/signing.h"

namespace vdl {
namespace {

TEST(SignedClientManifest, VerifiedBeforeAnythingIsWritten) {
    test::InstallerEnv env;
    test::HttpServer srv;
    ASSERT_TRUE(srv.start());
    const auto files = test::generateClient(6, 200000);
    const std::string url = test::serveClient(srv, files);
    const std::string manifest = test::withExpiry(test::manifestJson(files, srv.url("/client/")));
    const test::TestKey key = test::makeTestKey();
    const std::string root = env.tmp / "Signed Client";
    {
        std::lock_guard lock(cfgLock);
        cfg.ClientManifestURL = url;
        cfg.ClientInstallPath = root;
        cfg.ManifestPublicKeys = {key.publicB64};
    }

    // One byte changed on the way: refused, nothing fetched beyond the two documents.
    std::string tampered = manifest;
    tampered[tampered.size() / 2] ^= 0x20;
    srv.on("/client/client-manifest.json", test::serveBody(tampered));
    srv.on("/client/client-manifest.json.sig", test::serveBody(test::signB64(key, manifest)));
    Error err = installFullClient();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "client manifest signature does not match the configured key");
    EXPECT_FALSE(pathExists(root));
    EXPECT_EQ(srv.requests().size(), 2u);

    srv.on("/client/client-manifest.json", test::serveBody(manifest));
    err = installFullClient();
    ASSERT_FALSE(err) << err.text();
    for (const auto& f : files) EXPECT_TRUE(test::readAll(path::join({root, f.rel})) == f.data) << f.rel;
}

}  // namespace
}  // namespace vdl
