// Records into files, so that no delivery is ever hidden from the program
// that imports them:
//  * a folder gets one new file per delivery ("orders-20251225T101502Z-42.csv"),
//    written under a hidden temporary name in that folder and renamed;
//  * a file that still exists (the importer has not taken it) gets the new
//    records added to those it holds (CSV under its one header, which new
//    columns extend; JSON as one array), written whole and renamed over it;
//  * a path is written where it points: a symlink's target (the link stays);
//    a FIFO or a character device straight through. Only a regular file (or
//    a missing one) is ever replaced by rename.
#pragma once

#include <filesystem>
#include <string_view>

#include "data/csv.h"
#include "data/output.h"
#include "data/records.h"

namespace host {

// True for an existing folder, or a path ending in '/'.
bool names_folder(const std::filesystem::path& path);

// Throws usage_error when the file output cannot be written: a folder that is
// missing (one ending in '/' is created) or takes no new file, a path that is
// a folder without being named as one, a FIFO or device that cannot be opened
// for writing, or anything else that is not a file.
void check_file_creatable(const Output& output);

// The file a delivery goes to: in a folder, its own name; else the output's file.
std::filesystem::path delivery_file(const Output& output, const DeliveryLabel& delivery);

// Writes the records as the top of this file says. Throws run_error when it
// cannot (the file is then left as it was).
void write_file_output(const Output& output, const Records& records, const DeliveryLabel& delivery);

}  // namespace host
