// Documents that are too big to read, made at test time: sparse files that claim gigabytes
// without using the disk, and a DOCX whose main part inflates far past what it weighs. Also
// a way to run work in a child process and learn its peak memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::testing {

// A file of `size` zero bytes that takes no disk space.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
  ::close(fd);
}

// A DOCX whose "word/document.xml" is `inflated` zero bytes, deflated (a few hundred
// kilobytes for hundreds of megabytes). With `understate`, every header that records the
// inflated size says 1 KiB instead, as a crafted file would, so only the inflation itself
// shows how big the part is.
inline void make_docx_bomb(const std::filesystem::path& path, std::uint64_t inflated,
                           bool understate = false) {
  archive* writer = archive_write_new();
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(archive_write_set_format_zip(writer), ARCHIVE_OK);
  ASSERT_EQ(archive_write_zip_set_compression_deflate(writer), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "word/document.xml");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(inflated));
  ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = inflated; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    ASSERT_EQ(archive_write_data(writer, zeros.data(), n), static_cast<la_ssize_t>(n));
    left -= n;
  }
  archive_entry_free(entry);
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);
  if (!understate) return;

  // The 32-bit size fields sit in the local header (offset 22), the data descriptor after the
  // data, and the central directory (offset 24 of its entry): all within the file's first and
  // last few hundred bytes, away from the compressed data in the middle.
  std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_LE(inflated, 0xFFFFFFFFu);
  std::string real(4, '\0');
  std::string small(4, '\0');
  for (int i = 0; i < 4; ++i) {
    real[i] = static_cast<char>((inflated >> (8 * i)) & 0xFF);
    small[i] = static_cast<char>((1024u >> (8 * i)) & 0xFF);
  }
  int patched = 0;
  const std::size_t tail = bytes.size() > 512 ? bytes.size() - 512 : 0;
  for (std::size_t at = bytes.find(real); at != std::string::npos; at = bytes.find(real, at + 1)) {
    if (at < 64 || at >= tail) {
      bytes.replace(at, 4, small);
      ++patched;
    }
  }
  ASSERT_GE(patched, 2) << "no size fields found";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A valid one-page PDF of about `size` bytes whose page shows `words` (ASCII, no parentheses
// or backslashes), made quickly: the bulk is an unused stream of zeros left as a hole in a
// sparse file, so the file takes little disk and only a parser that reads it all would notice
// its size.
inline void make_large_pdf(const std::filesystem::path& path, std::uint64_t size,
                           const std::string& words) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << path;
  std::vector<std::uint64_t> offsets;
  const auto object = [&](const std::string& body) {
    offsets.push_back(static_cast<std::uint64_t>(out.tellp()));
    out << offsets.size() << " 0 obj\n" << body << "\nendobj\n";
  };
  out << "%PDF-1.4\n";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + words + ") Tj ET";
  object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
         "\nendstream");
  // The unused stream: its header, a hole of zeros, its end.
  const std::uint64_t start = static_cast<std::uint64_t>(out.tellp());
  const std::uint64_t length = size > start + 4096 ? size - start - 4096 : 0;
  offsets.push_back(start);
  out << offsets.size() << " 0 obj\n<< /Length " << length << " >>\nstream\n";
  out.seekp(static_cast<std::streamoff>(static_cast<std::uint64_t>(out.tellp()) + length));
  out << "\nendstream\nendobj\n";
  const std::uint64_t xref = static_cast<std::uint64_t>(out.tellp());
  out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
  for (const std::uint64_t at : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(at));
    out << entry;
  }
  out << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n"
      << xref << "\n%%EOF\n";
  ASSERT_TRUE(out.good());
}

// What a child process did: its output, its peak resident memory and how long it took.
struct ChildRun {
  std::string output;
  long peak_kib = 0;
  double seconds = 0;
  bool exited = false;  // ended normally with status 0
};

// Runs `work` (returning text) in a forked child and measures it. Only for single-threaded
// test programs: the child runs nothing but `work`.
template <class Work>
ChildRun run_in_child(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string output = work();
    for (std::size_t done = 0; done < output.size();) {
      const ssize_t n = ::write(fds[1], output.data() + done, output.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace quorvane::testing
