// The file a saved document replaces atomically (see file.cc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "impl.h"

namespace xml {

// A temporary file beside the target, written and then renamed over it, so a
// reader sees the old file or the new one, never a part. Every failure throws
// automation::Error naming the path, the file it maps to, the step and the
// cause; the temporary file is removed unless commit() renamed it.
class ReplacingFile final : public ByteSink {
  public:
    // Maps `path` by the drive setting, creates the missing directories and the temporary file.
    explicit ReplacingFile(std::u16string_view path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Appends to the temporary file. A write that would take it past the
    // process's file-size limit (xml::file_size_allowed) fails with
    // HRESULT_FROM_WIN32(223) before it is made, so the system never sends
    // the signal that would end the process.
    void write(const char* p, std::size_t n) override;
    // Closes the temporary file and renames it over the target.
    void commit();

  private:
    [[noreturn]] void fail(std::string_view step, int err) const;
    bool exchanged_with_old_file();

    std::u16string path_;
    std::string file_;
    std::string temp_;
    int fd_ = -1;
    std::size_t written_ = 0;
    bool committed_ = false;
};

}  // namespace xml
