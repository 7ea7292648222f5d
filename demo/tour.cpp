// Starts the demo launcher with the demo's home and work folders, and either
// waits for the player to close it ("run") or drives it through the demo on
// its own ("tour"): install, play, update and repair, with a screenshot of
// each stage.
#include <windows.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"
#include "tests/gui/driver.h"

namespace vdl::demo {
namespace {

using gui::Capture;
using gui::Launcher;
using gui::waitUntil;
using namespace std::chrono_literals;

// Skin points of the buttons and of the two places the tour watches.
struct SkinPoint {
    int x, y;
};
constexpr SkinPoint kClose{1413, 129}, kPlay{1084, 563}, kUpdate{937, 816}, kRepair{1238, 816},
    kStatusDot{338, 763}, kProgressTrack{1300, 474}, kProgressTenth{890, 474};
constexpr COLORREF kOnline = 0x006CD543, kTrack = RGB(12, 33, 22), kFill = RGB(46, 167, 78);

struct Options {
    std::string app, home, local, client, screenshots;
    std::vector<std::pair<std::string, std::string>> publish;  // source, target
    std::string updateVersion, corrupt, gone;
};

void say(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

void savePNG(const Capture& c, const std::string& file) {
    std::vector<unsigned char> rgb(size_t(c.w) * c.h * 3);
    for (size_t i = 0; i < c.px.size(); ++i) {
        rgb[3 * i] = (c.px[i] >> 16) & 0xFF;
        rgb[3 * i + 1] = (c.px[i] >> 8) & 0xFF;
        rgb[3 * i + 2] = c.px[i] & 0xFF;
    }
    std::string png;
    stbi_write_png_to_func([](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(
                                                                   static_cast<const char*>(data), size_t(n)); },
                           &png, c.w, c.h, 3, rgb.data(), c.w * 3);
    if (Error err = writeFile(file, png)) say("could not save " + file + ": " + err.text());
}

Capture screen() { return gui::captureRect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)); }

COLORREF pixel(const Launcher& l, SkinPoint p) {
    POINT w = Launcher::toWindow(p.x, p.y);
    return gui::capture(l.hwnd).at(w.x, w.y);
}

// The text of a control in another process (GetWindowText reads only captions there).
std::string controlText(HWND h) {
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &n)) return {};
    std::wstring buf(size_t(n) + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(h, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, 2000, &got);
    buf.resize(std::min<size_t>(got, n));
    return toUtf8(buf);
}

// Copies a prepared file over a published one, as a realm operator publishes a
// new manifest: the server never hands out half a file.
Error publish(const std::string& from, const std::string& to) {
    auto [data, err] = readFile(from);
    if (err) return err;
    if (Error e = writeFile(to + ".new", data)) return e;
    return renameReplace(to + ".new", to);
}

struct Tour {
    const Options& o;
    Launcher& l;
    int shot = 0;

    void screenshot(const std::string& name, const Capture& c) {
        std::string file = path::join({o.screenshots, format("%02d-%s.png", ++shot, name.c_str())});
        savePNG(c, file);
        say("  screenshot " + file);
    }
    void launcherShot(const std::string& name) { screenshot(name, gui::capture(l.hwnd)); }

    // The next message box, checked against its title and the start of its text.
    gui::Box expectBox(const std::string& title, const std::string& textStart, std::chrono::milliseconds wait) {
        gui::Box b = l.waitBox(wait);
        if (!b.hwnd) throw std::runtime_error("no \"" + title + "\" message box appeared");
        if (b.title != title || !startsWith(b.text, textStart))
            throw std::runtime_error("unexpected message box " + quote(b.title) + ": " + quote(b.text));
        return b;
    }

    void start() {
        if (!l.start()) throw std::runtime_error("the launcher's window did not appear");
        if (!waitUntil([&] { return gui::colorNear(pixel(l, kStatusDot), kOnline); }, 15s))
            throw std::runtime_error("the realm status did not turn online");
        launcherShot("realm-online");
    }

    void install() {
        l.click(kPlay.x, kPlay.y);  // no client yet: Play installs one
        if (!waitUntil([&] { return gui::colorNear(pixel(l, kProgressTrack), kTrack, 6); }, 20s))
            throw std::runtime_error("the download panel did not appear");
        // The shot shows the bar on its way: a tenth filled, the far end not yet
        // (the demo's web server is throttled so that this lasts seconds).
        Capture c;
        waitUntil(
            [&] {
                c = gui::capture(l.hwnd);
                POINT p = Launcher::toWindow(kProgressTenth.x, kProgressTenth.y);
                return gui::colorNear(c.at(p.x, p.y), kFill, 12);
            },
            60s);
        screenshot("installing", c);
        POINT end = Launcher::toWindow(kProgressTrack.x, kProgressTrack.y);
        if (!gui::colorNear(c.at(end.x, end.y), kTrack, 6))
            say("  note: the install was no longer under way when the screenshot was taken");
        gui::Box b = expectBox("Vendral Client Downloader", "The Vendral client is installed and verified.", 120s);
        launcherShot("installed");
        l.answer(b, IDOK);
        if (!fileExists(path::join({o.client, "Wow.exe"}))) throw std::runtime_error("Wow.exe was not installed");
    }

    void play() {
        l.click(kPlay.x, kPlay.y);
        HWND wow = nullptr;
        waitUntil([&] { return (wow = FindWindowW(L"VendralDemoWow", nullptr)) != nullptr; }, 30s);
        if (!wow) throw std::runtime_error("the demo client's window did not appear");
        if (!waitUntil([&] { return IsIconic(l.hwnd) != FALSE; }, 10s))
            throw std::runtime_error("the launcher did not minimise after starting the game");
        if (!pathExists(path::join({o.client, "Cache"})))
            throw std::runtime_error("the demo client did not fill its Cache folder");
        std::string shown;
        if (!waitUntil([&] { return (shown = controlText(GetDlgItem(wow, 100))).find("set realmlist 127.0.0.1") !=
                                    std::string::npos; }, 10s))
            throw std::runtime_error("the demo client did not read the demo realmlist: " + quote(shown));
        Sleep(1000);
        // The stand-in's window alone: without a window manager a minimised
        // launcher stays drawn on the screen.
        RECT r{};
        GetClientRect(wow, &r);
        POINT at{0, 0};
        ClientToScreen(wow, &at);  // the frame is the window manager's to draw, if there is one
        screenshot("playing", gui::captureRect(at.x, at.y, r.right, r.bottom));
        PostMessageW(wow, WM_CLOSE, 0, 0);
        waitUntil([&] { return !IsWindow(wow); }, 10s);
        ShowWindow(l.hwnd, SW_RESTORE);
        SetForegroundWindow(l.hwnd);
        l.repaint();
    }

    void update() {
        for (const auto& [from, to] : o.publish)
            if (Error err = publish(from, to)) throw std::runtime_error("could not publish " + to + ": " + err.text());
        say("  published client version " + o.updateVersion);
        std::string record = path::join({o.client, ".vdl-client-version.json"});
        l.click(kUpdate.x, kUpdate.y);
        bool updated = waitUntil(
            [&] {
                auto [text, err] = readFile(record);
                return !err && text.find("\"updatedAt\"") != std::string::npos &&
                       text.find("\"" + o.updateVersion + "\"") != std::string::npos;
            },
            60s);
        if (!updated) {
            gui::Box b = l.waitBox(1s);
            throw std::runtime_error("the client was not updated" + (b.hwnd ? ": " + quote(b.text) : std::string()));
        }
        Sleep(800);  // the action line reports the new version
        l.repaint();
        launcherShot("updated");
        if (!o.gone.empty() && pathExists(path::join({o.client, o.gone})))
            throw std::runtime_error("the update did not remove " + o.gone);
        // The new version asks for the cache the game filled while it ran to be cleared.
        if (pathExists(path::join({o.client, "Cache"}))) throw std::runtime_error("the update left the Cache folder");
    }

    void repair() {
        std::string damaged = path::join({o.client, o.corrupt});
        auto [good, err] = readFile(damaged);
        if (err) throw std::runtime_error("cannot read " + damaged + ": " + err.text());
        (void)writeFile(damaged, "damaged by the demo tour");
        l.click(kRepair.x, kRepair.y);
        l.answer(expectBox("Repair Vendral Client", "Verify the entire Vendral client", 15s), IDYES);
        gui::Box b = expectBox("Vendral Client Repair", "Client verification and repair are complete.", 120s);
        launcherShot("repaired");
        l.answer(b, IDOK);
        auto [now, err2] = readFile(damaged);
        if (err2 || now != good) throw std::runtime_error("the repair did not restore " + o.corrupt);
    }

    void close() {
        l.click(kClose.x, kClose.y);
        if (l.running(15s)) throw std::runtime_error("the launcher did not close");
        if (l.exitCode() != 0) throw std::runtime_error(format("the launcher exited with %lu", l.exitCode()));
    }
};

void useFolders(Launcher& l, const Options& o) {
    l.app = o.app;
    l.home = o.home;
    l.local = o.local;
    l.desktopClient = path::join({o.home, "Desktop", "Vendral WOW Client"});
}

int tour(const Options& o) {
    (void)makeDirs(o.screenshots);
    Launcher l;
    useFolders(l, o);
    Tour t{o, l};
    const std::vector<std::pair<const char*, std::function<void()>>> stages = {
        {"start the launcher and wait for the demo realm", [&] { t.start(); }},
        {"install the demo client", [&] { t.install(); }},
        {"play", [&] { t.play(); }},
        {"update to the newer demo version", [&] { t.update(); }},
        {"repair a damaged file", [&] { t.repair(); }},
        {"close the launcher", [&] { t.close(); }},
    };
    for (const auto& [name, run] : stages) {
        say(std::string("demo tour: ") + name);
        try {
            run();
        } catch (const std::exception& e) {
            say(std::string("demo tour FAILED: ") + e.what());
            t.screenshot("failed", screen());
            // A demo client left open would outlive the tour in a shared Wine session.
            if (HWND wow = FindWindowW(L"VendralDemoWow", nullptr)) PostMessageW(wow, WM_CLOSE, 0, 0);
            return 1;
        }
    }
    say("demo tour: every stage passed");
    return 0;
}

// The interactive demo: the launcher runs until the player closes it.
int run(const Options& o) {
    Launcher l;
    useFolders(l, o);
    // A launcher that started but shows a box instead of its window is still
    // the player's to close.
    if (!l.start() && !l.pi.hProcess) {
        say("the launcher could not be started from " + o.app);
        return 1;
    }
    WaitForSingleObject(l.pi.hProcess, INFINITE);
    return int(l.exitCode());
}

int usage() {
    say("usage: demo_tour run|tour --app DIR --home DIR --local DIR [--client DIR --screenshots DIR\n"
        "       --publish FROM=TO ... --update-version LABEL --corrupt REL --gone REL]");
    return 2;
}

int parseAndRun(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    Options o;
    std::map<std::string, std::string*> fields = {
        {"--app", &o.app},         {"--home", &o.home},         {"--local", &o.local},
        {"--client", &o.client},   {"--screenshots", &o.screenshots}, {"--update-version", &o.updateVersion},
        {"--corrupt", &o.corrupt}, {"--gone", &o.gone},
    };
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string &key = args[i], &value = args[i + 1];
        if (key == "--publish") {
            size_t eq = value.find('=');
            if (eq == std::string::npos) return usage();
            o.publish.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (auto f = fields.find(key); f != fields.end()) {
            *f->second = value;
        } else {
            return usage();
        }
    }
    if (o.app.empty() || o.home.empty() || o.local.empty()) return usage();
    if (args[0] == "run") return run(o);
    if (args[0] == "tour" && !o.client.empty() && !o.screenshots.empty()) return tour(o);
    return usage();
}

}  // namespace
}  // namespace vdl::demo

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(vdl::toUtf8(argv[i]));
    return vdl::demo::parseAndRun(args);
}
