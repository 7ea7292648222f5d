/*
 * Checks the realm probe against real loopback sockets, from address text up to the status shown
 * to the player. Listener supplies ports that answer or refuse, and Filler clogs one so that a
 * connection attempt gets no reply. The single-port tests call probePort directly. The fixture
 * test writes addresses and ports into the settings, calls startStatusCheck and polls the shared
 * status under its lock until the waiting headline is gone. winsock2.h is included first because
 * windows.h would otherwise bring in the older, conflicting socket declarations.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/probe.h"
#include "frame/state.h"
#include "tests/client/clienttest.h"

namespace vdl {
namespace {

using test::ClientFixture;

// A real listening TCP socket on a loopback address and a free port.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    int port = 0;
    // Port stays 0 if any step fails, which is what callers test for. With listening false the
    // socket is bound but never listens: the port is reserved, so no other program takes it, yet
    // connections to it are refused.
    explicit Listener(const char* address, bool listening = true, int backlog = 8) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        ADDRINFOA hints{}, *ai = nullptr;
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        // AI_NUMERICHOST keeps the name service out of it, and port "0" asks the system for a free
        // port.
        if (getaddrinfo(address, "0", &hints, &ai) != 0) return;
        s = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
        bool ok = s != INVALID_SOCKET && bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 &&
                  (!listening || listen(s, backlog) == 0);
        sockaddr_storage ss{};
        int len = sizeof ss;
        // The real port is known only after bind, so it is read back here. It arrives in network
        // byte order, in a field that depends on the address family.
        if (ok && getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        freeaddrinfo(ai);
    }
    ~Listener() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// Connections that fill a listener's queue; later handshakes go unanswered.
struct Filler {
    std::vector<SOCKET> socks;
    Filler(int port, int n) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<u_short>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < n; ++i) {
            SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            // Non-blocking mode makes connect return at once. A blocking call would hang here as
            // soon as the queue was full.
            u_long nb = 1;
            ioctlsocket(c, FIONBIO, &nb);
            connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            socks.push_back(c);
        }
        // Gives the handshakes time to occupy the queue before the test probes the port.
        Sleep(200);
    }
    ~Filler() {
        for (SOCKET c : socks) closesocket(c);
    }
};

struct Status {
    std::string head, detail;
    COLORREF color = 0;
};

Status readStatus() {
    // One lock covers the three fields, so headline, detail and colour come from the same moment.
    std::shared_lock lock(state.RWMutex);
    return {state.statusHeadline, state.statusDetail, state.statusColor};
}

TEST(ProbeText, AddressText) {
    EXPECT_EQ(probeAddressText("127.0.0.1", 3724), "127.0.0.1:3724");
    // An IPv6 address has colons of its own, so brackets set it apart from the port. A zone such
    // as %3 stays inside them.
    EXPECT_EQ(probeAddressText("::1", 3724), "[::1]:3724");
    EXPECT_EQ(probeAddressText("fe80::1%3", 8085), "[fe80::1%3]:8085");
    EXPECT_EQ(probeAddressText("logon.example.org", 1), "logon.example.org:1");
}

TEST(ProbePort, SinglePort) {
    Listener v4("127.0.0.1"), v6("::1"), bound("127.0.0.1", false);
    ASSERT_NE(v4.port, 0);
    ASSERT_NE(v6.port, 0);
    ASSERT_NE(bound.port, 0);
    EXPECT_TRUE(probePort("127.0.0.1", v4.port));
    EXPECT_TRUE(probePort("localhost", v4.port));
    EXPECT_TRUE(probePort("::1", v6.port));
    EXPECT_FALSE(probePort("127.0.0.1", bound.port));  // refused
    // The last value catches a port cut to 16 bits: v4.port + 65536 would wrap round to a port
    // that does answer.
    for (int64_t port : {int64_t(0), int64_t(-1), int64_t(65536), int64_t(v4.port) + 65536})
        EXPECT_FALSE(probePort("127.0.0.1", port)) << port;
    EXPECT_FALSE(probePort("", v4.port));

    // A listener that never accepts and whose queue is full leaves the handshake
    // unanswered: the attempt gives up at its time limit instead of the system's.
    Listener full("127.0.0.1", true, 0);
    Filler filler(full.port, 8);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probePort("127.0.0.1", full.port));
    // The limit is loose on purpose. It has to tell the probe's own time limit from the much
    // longer wait of the system, not measure it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    // Brackets belong to the displayed text only, and are not accepted as part of a host.
    EXPECT_FALSE(probePort("[127.0.0.1]", v4.port));
}

struct Probe : ClientFixture {};

TEST_F(Probe, OutcomesReachTheSharedState) {
    Listener auth4("127.0.0.1"), world4("127.0.0.1"), auth6("::1"), closed("127.0.0.1", false);
    struct Case {
        const char* name;
        std::string address;
        int authPort, worldPort;
        Status expected;
    };
    // A realm whose login port is silent counts as offline even if the world port answers, as the
    // third row shows. Colours are COLORREF values with red in the lowest byte: 0x006CD543 is red
    // 0x43, green 0xD5, blue 0x6C.
    const Case cases[] = {
        {"both answer", "127.0.0.1", auth4.port, world4.port,
         {"REALM ONLINE", "Authentication and world services are responding.", 0x006CD543}},
        {"auth only, over IPv6", "::1", auth6.port, closed.port,
         {"REALM STARTING", "Login is online; the world service is not responding.", 0x002DA6D9}},
        {"world only", "127.0.0.1", closed.port, world4.port,
         {"REALM OFFLINE", "The server is not responding right now.", 0x003C4AB6}},
        {"name that does not resolve", "no-such-realm.invalid", auth4.port, world4.port,
         {"REALM OFFLINE", "The server is not responding right now.", 0x003C4AB6}},
    };
    // The first check of a start-up runs on the thread lent to it; every later
    // one on a thread of its own. Both must give the same outcomes.
    for (bool lent : {true, false})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (lent ? ", on a lent thread" : ", on a thread of its own"));
        configure([&](Config& cf) {
            cf.RealmAddress = c.address;
            cf.AuthPort = c.authPort;
            cf.WorldPort = c.worldPort;
        });
        std::atomic<bool> served{false};
        std::thread lender;
        if (lent) {
            lender = std::thread([&] { served = serveStatusCheck(std::chrono::seconds(20)); });
            // Waits up to 1000 x 5 ms for the lender to be ready. If the check started sooner, it
            // would not find the lent thread and this round would test the other path.
            for (int i = 0; i < 1000 && !statusCheckLent(); ++i) Sleep(5);
        }
        auto start = std::chrono::steady_clock::now();
        startStatusCheck();
        Status now = readStatus();
        EXPECT_EQ(now.head, "CHECKING REALM");
        EXPECT_EQ(now.detail, "Contacting " + c.address + "...");
        EXPECT_EQ(now.color, 0x00287DA2u);
        // The probe works on its own copy of the settings.
        configure([](Config& cf) { cf.RealmAddress = "changed.invalid"; });

        Status got;
        // The 15 s limit stops a lost result from hanging the test. The stricter time check
        // follows below.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
            got = readStatus();
            if (got.head != "CHECKING REALM") break;
            Sleep(20);
        }
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got.head, c.expected.head);
        EXPECT_EQ(got.detail, c.expected.detail);
        EXPECT_EQ(got.color, c.expected.color);
        // Two attempts of 2.2 s at most, with room for a slow machine.
        EXPECT_LT(took, std::chrono::seconds(8));
        if (lender.joinable()) {
            // The lender writes to served by reference, so it must be finished before the value is
            // read and before this scope ends.
            lender.join();
            EXPECT_TRUE(served);
        }
    }
    // A thread lent to no check comes back once its patience ends.
    EXPECT_FALSE(serveStatusCheck(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace vdl
