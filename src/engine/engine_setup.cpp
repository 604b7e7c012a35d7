#include "engine/engine_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/files.h"
#include "common/http.h"
#include "common/progress_throttle.h"
#include "common/utf8.h"
#include "engine/release_files.h"

namespace quorvane {

namespace {

std::string release_url(std::string_view release_base, std::string_view file) {
  const std::string_view base = release_base.empty() ? kEngineReleaseBase : release_base;
  return std::string(base) + "/" + std::string(kEngineReleaseVersion) + "/" + std::string(file);
}

}  // namespace

std::string engine_archive_url(std::string_view release_base) {
  return release_url(release_base, kEngineNames.asset);
}

std::string engine_checksum_list_url(std::string_view release_base) {
  return release_url(release_base, kEngineChecksumListName);
}

namespace {

// The whole setup but the archive's removal after a failure.
Result<void> fetch_and_install(const std::filesystem::path& engine_dir,
                               const std::filesystem::path& archive_path,
                               const ReleaseDownload& download,
                               const EngineProgressSink& progress) {
  const auto emit = [&progress](const EngineSetupProgress& event) {
    if (progress) progress(event);
  };
  // What an earlier setup cut short left beside the folder goes first.
  if (auto cleared = clear_engine_leftovers(engine_dir); !cleared) return cleared;

  http::Request request;
  request.url = engine_archive_url(download.release_base);
  request.timeout = download.limit;
  request.stop = download.stop;

  // Filled as the exchange goes: the file (open until the setup ends), the counts, and a
  // failure of our own side.
  std::optional<FileDescriptor> file;
  std::optional<std::string> own_failure;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  ProgressThrottle throttle;

  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::Head& head) {
    if (!http::is_success(head.status)) {
      own_failure = "Download failed: HTTP " + http::status_line(head.status);
      return false;
    }
    total = head.content_length.value_or(0);
    if (total > download.archive_limit) {
      own_failure = "Download interrupted: " + http::body_limit_text(download.archive_limit);
      return false;
    }
    file.emplace(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file->valid()) {
      own_failure = system_error(errno).message;
      return false;
    }
    throttle = ProgressThrottle();
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // A server that never ends the body would otherwise fill the disk.
    if (chunk.size() > download.archive_limit - downloaded) {
      own_failure = "Download interrupted: " + http::body_limit_text(download.archive_limit);
      return false;
    }
    if (auto written = write_all(file->get(), chunk); !written) {
      own_failure = written.error();
      return false;
    }
    downloaded += chunk.size();
    if (const auto now = ProgressThrottle::Clock::now(); throttle.due(now)) {
      throttle.emitted(now);
      emit({"downloading", downloaded, total});
    }
    return true;
  };

  const http::Outcome fetched = http::stream(request, handlers);
  if (own_failure) return fail(*own_failure);
  if (!fetched.ok()) {
    switch (fetched.failure->kind) {
      case http::FailureKind::Build:
        return fail(fetched.failure->text);
      case http::FailureKind::Send:
        return fail("Download failed to start: " + fetched.failure->text);
      case http::FailureKind::Body:
        break;
    }
    return fail("Download interrupted: " + fetched.failure->text);
  }
  // An empty body never reached on_chunk's file; the head always opened it.
  if (!file) return fail("Download failed to start: no response");

  emit({"downloading", downloaded, total});
  emit(EngineSetupProgress::at("verifying"));

  http::Request list_request = request;
  list_request.url = engine_checksum_list_url(download.release_base);
  list_request.body_limit = http::kMiB;  // a few lines of digests and names
  const http::Outcome list = http::fetch(list_request);
  if (!list.ok()) {
    if (list.failure->kind == http::FailureKind::Send) {
      return fail("Could not reach GitHub releases: " + list.failure->text);
    }
    return fail(list.failure->text);
  }
  const auto listed = find_release_checksum(decode_lossy_utf8(list.body), kEngineNames.asset);
  if (!listed) {
    return fail("No checksum found for " + std::string(kEngineNames.asset) + " in release " +
                std::string(kEngineReleaseVersion));
  }

  auto digest = hash_file_sha256(archive_path);
  if (!digest) return digest.err();
  if (*digest != *listed) {
    return fail("Downloaded file failed checksum verification \xE2\x80\x94 please retry.");
  }

  emit(EngineSetupProgress::at("extracting"));
  // Unpacked beside the engine folder and moved into its place only when complete: an
  // unpacking cut short never leaves an executable that looks installed.
  const std::filesystem::path unpacked = engine_unpack_dir(engine_dir);
  std::error_code made;
  std::filesystem::create_directory(unpacked, made);
  if (made) return fail(made.message());
  if (auto extracted = extract_engine_archive(archive_path, unpacked, {}, download.stop);
      !extracted) {
    remove_tree(unpacked).ignore();
    return extracted;
  }
  remove_tree(archive_path).ignore();
  if (auto installed = install_unpacked_engine(engine_dir); !installed) {
    remove_tree(unpacked).ignore();
    return installed;
  }
  return ok_result();
}

}  // namespace

Result<void> download_engine_release(const std::filesystem::path& engine_dir,
                                     const ReleaseDownload& download,
                                     const EngineProgressSink& progress) {
  const std::filesystem::path archive_path = engine_dir / kEngineNames.asset;
  auto installed = fetch_and_install(engine_dir, archive_path, download, progress);
  // A failed setup keeps no archive, however far it got: there is no resume (the next setup
  // downloads afresh), the release is over a gigabyte, and one cut short by a full disk would
  // keep the disk full for every later write. The file is closed by now, so its space is freed.
  if (!installed) remove_tree(archive_path).ignore();
  return installed;
}

}  // namespace quorvane
