#pragma once
// Where Windows keeps the per-user copies of files that 32-bit programs without
// a manifest (Wow.exe) write into protected folders: reads by the game come
// from such a copy whenever one exists, so the launcher, which is never
// virtualised, writes and clears both.
#include <string>
#include <string_view>
#include <vector>

namespace vdl {

// The VirtualStore twin of `p`: `<localAppData>\VirtualStore\<p without its
// volume>` when `p` is one of the `virtualised` folders or lies inside one
// (compared without ASCII letter case, element by element); empty otherwise,
// or when either path is not absolute. Pure.
std::string virtualStoreTwin(std::string_view p, const std::vector<std::string>& virtualised,
                             std::string_view localAppData);

// The folders Windows virtualises on this system, from the environment:
// Program Files (both), the Windows folder and ProgramData.
std::vector<std::string> virtualisedFolders();
// The Program Files folders alone (64-bit and x86), from the environment.
std::vector<std::string> programFilesFolders();
// True when `p` is a Program Files folder or lies inside one.
bool underProgramFiles(std::string_view p);
// virtualStoreTwin of `p` on this system (LOCALAPPDATA); empty when there is none.
std::string virtualStorePath(std::string_view p);

}  // namespace vdl
