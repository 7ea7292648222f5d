#pragma once
// The client's presence in the shared state: whether Wow.exe can be found
// without asking. Looked up away from the painter, which only reads it.
namespace vdl {

// Looks it up on a background task and stores it, posting a repaint when it
// changed. Requests made while a lookup runs lead to one more lookup after it.
void refreshClientPresence();
// The same lookup on the calling thread; returns what it found.
bool refreshClientPresenceNow();

}  // namespace vdl
