// The server's live-object and lock counts, which DllCanUnloadNow answers from.
#pragma once

namespace orlivex::module {

void object_created();
void object_destroyed();
void lock(bool on);
bool can_unload();

}  // namespace orlivex::module
