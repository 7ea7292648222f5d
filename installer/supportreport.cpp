// The support report's text: pure, so that the limits and the removal of the
// account name are checked without a desktop.
#include "installer/supportreport.h"

#include <algorithm>

#include "base/text.h"
#include "platform/timefmt.h"

namespace vdl {
namespace {

constexpr char kEol[] = "\r\n";
// A log's last lines are taken from at most its last this many bytes: one
// endless line must not fill the report.
constexpr size_t kReportLogBytes = 256 * 1024;

bool matchesFold(std::string_view text, size_t at, std::string_view word) {
    return text.size() - at >= word.size() && equalFold(text.substr(at, word.size()), word);
}

// The longest prefix of `s` of at most `max` bytes that cuts no UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// The longest suffix of `s` of at most `max` bytes that starts a line, unless
// the last line alone is longer (then its end, from a UTF-8 sequence's start).
std::string_view utf8Suffix(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t from = s.size() - max;
    if (size_t nl = s.find('\n', from - 1); nl != std::string_view::npos && nl + 1 < s.size()) return s.substr(nl + 1);
    while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
    return s.substr(from);
}

// The last `count` lines of `s`.
std::string_view lastLines(std::string_view s, size_t count) {
    size_t end = s.size();
    if (end > 0 && s[end - 1] == '\n') --end;
    size_t at = end;
    for (size_t n = 0; n < count; ++n) {
        size_t nl = at == 0 ? std::string_view::npos : s.rfind('\n', at - 1);
        if (nl == std::string_view::npos) return s;
        at = nl;
    }
    return s.substr(at + 1);
}

// Valid UTF-8 with CR LF line ends and a final line end.
std::string asReportLines(std::string_view s) {
    std::string valid = toValidUtf8(s);
    std::string out;
    out.reserve(valid.size() + valid.size() / 32 + 2);
    for (size_t at = 0; at < valid.size();) {
        size_t nl = valid.find('\n', at);
        size_t end = nl == std::string::npos ? valid.size() : nl;
        size_t lineEnd = end;
        while (lineEnd > at && valid[lineEnd - 1] == '\r') --lineEnd;
        out.append(valid, at, lineEnd - at);
        out += kEol;
        at = nl == std::string::npos ? valid.size() : nl + 1;
    }
    return out;
}

struct Writer {
    std::string out;
    const std::vector<std::string>& names;

    std::string clean(std::string_view s) const { return removeAccountNames(std::string(s), names); }
    void line(std::string_view s = {}) {
        out += s;
        out += kEol;
    }
    void heading(std::string_view title) {
        line();
        line(std::string("== ") + std::string(title) + " ==");
    }
    void values(const std::vector<ReportValue>& vs) {
        for (const auto& v : vs) line(v.name + ": " + clean(v.value));
    }
    // A copied file: a line that names it, then `body`, its text with the
    // account names already removed (before any cut, so that a cut never
    // leaves part of one).
    void file(const ReportFile& f, std::string_view what, std::string_view body) {
        std::string head = "--- " + clean(f.path);
        if (!f.note.empty()) head += " (" + clean(f.note) + ")";
        if (!what.empty()) head += ", " + std::string(what);
        line(head);
        if (!f.error.empty()) {
            line("Not read: " + clean(f.error));
            return;
        }
        // A dump or another binary file is named, never pasted into a text file.
        if (body.find('\0') != std::string_view::npos) {
            line("(binary file, not copied)");
            return;
        }
        out += asReportLines(body);
    }
};

}  // namespace

std::string reportSizeText(int64_t bytes) {
    const char* unit = "bytes";
    double v = static_cast<double>(bytes);
    if (bytes >= (int64_t{1} << 30)) {
        v /= double(int64_t{1} << 30);
        unit = "GiB";
    } else if (bytes >= (int64_t{1} << 20)) {
        v /= double(int64_t{1} << 20);
        unit = "MiB";
    } else if (bytes >= 1024) {
        v /= 1024;
        unit = "KiB";
    } else {
        return format("%lld bytes", static_cast<long long>(bytes));
    }
    return format("%.1f %s (%lld bytes)", v, unit, static_cast<long long>(bytes));
}

std::string reportFileTime(int64_t writeTime) {
    constexpr int64_t kUnixEpochIn1601Seconds = 11644473600;
    return formatRFC3339UTC(writeTime / 10'000'000 - kUnixEpochIn1601Seconds);
}

std::vector<std::string> configAccountNames(std::string_view text) {
    std::vector<std::string> names;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        line = trimSpace(line);
        if (!matchesFold(line, 0, "SET")) continue;
        line = trimSpace(line.substr(3));
        if (!matchesFold(line, 0, "accountName")) continue;
        std::string_view value = trimSpace(line.substr(11));
        if (!value.empty() && value[0] == '"') {
            value.remove_prefix(1);
            value = value.substr(0, value.find('"'));
        }
        if (!value.empty()) names.emplace_back(value);
    }
    return names;
}

std::string removeAccountNames(std::string text, const std::vector<std::string>& names) {
    // Longest first, so that a name that holds another goes whole. Letter case
    // is ignored, as Windows ignores it in the WTF\Account folder's name that
    // an Errors file may quote; a name inside a longer word goes too.
    std::vector<std::string_view> sorted;
    for (const auto& n : names)
        if (!n.empty()) sorted.push_back(n);
    std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a.size() > b.size(); });
    constexpr std::string_view kSetting = "accountName";

    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (matchesFold(text, i, kSetting)) {
            // Config.wtf's `SET accountName "NAME"`: the value goes, whoever's it is.
            size_t j = i + kSetting.size();
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
            out.append(text, i, j - i);
            i = j;
            if (i < text.size() && text[i] == '"') {
                size_t end = text.find_first_of("\"\r\n", i + 1);
                if (end == std::string::npos) end = text.size();
                out += '"';
                if (end > i + 1) out += kAccountNameRemoved;
                i = end;
            }
            continue;
        }
        bool matched = false;
        for (std::string_view n : sorted) {
            if (matchesFold(text, i, n)) {
                out += kAccountNameRemoved;
                i += n.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += text[i++];
    }
    return out;
}

std::string supportReportText(const SupportFacts& f) {
    Writer w{{}, f.accountNames};
    w.line("Vendral Launcher support report");
    w.line("Made: " + f.made);
    w.line("Never included: chat logs, combat logs, WTF\\Account, the account name.");

    w.heading("Launcher");
    w.values(f.launcher);
    w.heading("System");
    w.values(f.system);
    w.heading("Client");
    w.values(f.client);

    w.heading("Realmlist files");
    if (f.realmlists.empty()) w.line("None found.");
    for (const auto& r : f.realmlists) {
        std::string text = w.clean(r.text);
        std::string_view body = utf8Prefix(text, kReportSmallFileBytes);
        w.file(r, body.size() < text.size() ? "first 64 KiB" : "", body);
    }

    // The settings hold addresses, ports, paths and public keys only: nothing
    // in them is secret, so they are copied whole.
    w.heading("Settings");
    {
        std::string text = w.clean(f.settings.text);
        std::string_view body = utf8Prefix(text, kReportSmallFileBytes);
        w.file(f.settings, body.size() < text.size() ? "first 64 KiB" : "", body);
    }

    w.heading("Quick check");
    w.values(f.quickCheck);

    w.heading("Launcher logs");
    if (f.logs.empty()) w.line("None.");
    for (const auto& l : f.logs) {
        std::string text = w.clean(l.text);
        std::string_view body = lastLines(utf8Suffix(text, kReportLogBytes), kReportLogLines);
        w.file(l, format("last %zu lines of %s", kReportLogLines, reportSizeText(l.size).c_str()), body);
    }

    w.heading("Errors folder");
    std::vector<const ReportFile*> newest;
    for (const auto& e : f.errors) newest.push_back(&e);
    std::stable_sort(newest.begin(), newest.end(),
                     [](const ReportFile* a, const ReportFile* b) { return a->writeTime > b->writeTime; });
    if (newest.empty()) w.line("No files.");
    if (newest.size() > kReportErrorFiles) {
        w.line(format("%zu files; the newest %zu follow.", newest.size(), kReportErrorFiles));
        newest.resize(kReportErrorFiles);
    }
    for (const ReportFile* e : newest) {
        std::string text = w.clean(e->text);
        std::string_view body = utf8Prefix(text, kReportErrorFileBytes);
        std::string what = "written " + reportFileTime(e->writeTime) + ", " + reportSizeText(e->size);
        if (e->size > static_cast<int64_t>(body.size()) && e->error.empty()) what += ", first 64 KiB";
        w.file(*e, what, body);
    }

    std::string out = std::move(w.out);
    if (out.size() > kReportMaxBytes) {
        const std::string cut = std::string(kEol) + "[The report ends here: it is limited to 2 MiB.]" + kEol;
        std::string_view keep = utf8Prefix(out, kReportMaxBytes - cut.size());
        if (size_t nl = keep.rfind('\n'); nl != std::string_view::npos) keep = keep.substr(0, nl + 1);
        out.resize(keep.size());
        out += cut;
    }
    return out;
}

}  // namespace vdl
