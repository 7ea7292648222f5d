// bench_startup <launcher exe> <peer exe> <work folder> [runs]
// Starts each program in turn (runs times, after one run of each that is not
// counted), from a copy in a folder of its own
// with its own USERPROFILE and LOCALAPPDATA, and prints the medians:
//   startup <ours ms> <peer ms>    process creation to the end of the first WM_PAINT
//   memory <ours MB> <peer MB>     peak working set after 1.5 s idle (MB = 2^20 bytes)
//   firststart, firstmemory        the same for a first start, with nothing kept
//                                  from an earlier one (the lines above are for
//                                  every later start)
//   step <ms> <MB> <name>          for each step of our start-up, the median time
//                                  from process creation to its end, and the
//                                  working set then
// Both programs write the performance counter at the end of their first paint
// into the file named by VDL_FIRST_PAINT_MARK (the launcher only in its test-hooks build).
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "base/text.h"

using namespace vdl;

namespace {

struct Figures {
    double startupMs = -1;
    double peakMB = -1;
    struct Step {
        std::string name;
        double ms;
        double workingSetMB;
    };
    std::vector<Step> steps;  // in the order they were passed
};

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// With `firstStart`, the per-user folders start empty, as on a machine where the
// launcher never ran; otherwise they keep what the runs before left there (the
// window's place, the kept frame), as on every start but the first.
Figures runOnce(const std::string& exe, const std::string& work, bool firstStart) {
    Figures f;
    std::string app = path::join({work, "app"}), home = path::join({work, "home"}),
                local = path::join({work, "local"}), mark = path::join({work, "first-paint.txt"});
    (void)removeAll(app);
    (void)removePath(mark);
    if (firstStart) {
        (void)removeAll(home);
        (void)removeAll(local);
    }
    (void)makeDirs(app);
    (void)makeDirs(home);
    (void)makeDirs(local);
    std::string copy = path::join({app, "VendralLauncher.exe"});
    if (!CopyFileW(toWide(exe).c_str(), toWide(copy).c_str(), FALSE)) return f;
    SetEnvironmentVariableW(L"USERPROFILE", toWide(home).c_str());
    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(local).c_str());
    SetEnvironmentVariableW(L"VDL_FIRST_PAINT_MARK", toWide(mark).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + toWide(copy) + L"\"";
    LARGE_INTEGER freq, start;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(toWide(copy).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, toWide(app).c_str(),
                        &si, &pi))
        return f;
    for (int i = 0; i < 20000 && !fileExists(mark); ++i) Sleep(1);
    Sleep(20);  // the mark may still be being written
    auto [text, err] = readFile(mark);
    if (!err && !text.empty()) {
        auto ms = [&](long long at) { return double(at - start.QuadPart) * 1000.0 / double(freq.QuadPart); };
        f.startupMs = ms(std::stoll(text));
        // The launcher's lines after the first: "<counter> <step>".
        size_t line = text.find('\n');
        while (line != std::string::npos && line + 1 < text.size()) {
            size_t end = text.find('\n', line + 1);
            std::string l = text.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
            // "<counter> <working set KiB> <step>"
            size_t space = l.find(' '), second = space == std::string::npos ? space : l.find(' ', space + 1);
            if (second != std::string::npos)
                f.steps.push_back({l.substr(second + 1), ms(std::stoll(l.substr(0, space))),
                                   std::stod(l.substr(space + 1, second - space - 1)) / 1024.0});
            line = end;
        }
    }
    Sleep(1500);
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(pi.hProcess, &pmc, sizeof pmc)) f.peakMB = double(pmc.PeakWorkingSetSize) / 1048576.0;
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return f;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4) {
        std::fprintf(stderr, "usage: bench_startup <launcher exe> <peer exe> <work folder> [runs]\n");
        return 2;
    }
    std::string ours = toUtf8(argv[1]), peer = toUtf8(argv[2]), work = toUtf8(argv[3]);
    int runs = argc > 4 ? std::stoi(toUtf8(argv[4])) : 5;
    std::vector<double> os, ps, om, pm, fs, fm;
    (void)removeAll(work);
    struct StepTimes {
        std::string name;
        std::vector<double> ms, mb;
    };
    std::vector<StepTimes> steps;
    // One run of each first, not counted: the first window of a Wine session also
    // starts Wine's desktop, which would count against whichever program came first.
    (void)runOnce(ours, work, true);
    (void)runOnce(peer, work, false);
    // Alternating, so both meet the same load on a shared machine.
    for (int i = 0; i < runs; ++i) {
        Figures a = runOnce(ours, work, false);
        Figures b = runOnce(peer, work, false);
        if (a.startupMs >= 0) os.push_back(a.startupMs);
        for (size_t k = 0; k < a.steps.size(); ++k) {
            if (steps.size() <= k) steps.push_back({a.steps[k].name, {}, {}});
            if (steps[k].name != a.steps[k].name) continue;
            steps[k].ms.push_back(a.steps[k].ms);
            steps[k].mb.push_back(a.steps[k].workingSetMB);
        }
        if (b.startupMs >= 0) ps.push_back(b.startupMs);
        if (a.peakMB >= 0) om.push_back(a.peakMB);
        if (b.peakMB >= 0) pm.push_back(b.peakMB);
    }
    // The first start on a machine (or after the skin or the scale changed), with
    // nothing kept from an earlier one; the peer's runs above serve for both.
    for (int i = 0; i < runs; ++i) {
        Figures a = runOnce(ours, work, true);
        if (a.startupMs >= 0) fs.push_back(a.startupMs);
        if (a.peakMB >= 0) fm.push_back(a.peakMB);
    }
    (void)removeAll(work);
    std::printf("startup %.1f %.1f\n", median(os), median(ps));
    std::printf("memory %.1f %.1f\n", median(om), median(pm));
    std::printf("firststart %.1f %.1f\n", median(fs), median(ps));
    std::printf("firstmemory %.1f %.1f\n", median(fm), median(pm));
    for (const auto& st : steps) std::printf("step %.1f %.1f %s\n", median(st.ms), median(st.mb), st.name.c_str());
    return 0;
}
