#pragma once

// Puts every global of the loader back to the state the board starts in, so that one
// process can boot many times (fuzzing, repeated runs in tests): each LOADER_STATE record
// gets the bytes it had at the first call, which a process therefore makes before it
// boots. It does not touch host RAM contents or the device models, which belong to whoever
// set them up.
void reset_loader_state();
