#pragma once
// The "stage-archive" and "fetch-archive" commands: an archive carried inside
// the command is unpacked in a cluster directory, and a cluster directory is
// returned inside the result as a gzip-compressed tar archive.
#include <exception>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "norvane/json/wire.h"

namespace norvane::commands {

/// The `stage` of a record that reports a failure of the connector itself
/// (bad Base64, a file that cannot be written, an archive that cannot be
/// built...) rather than of a remote step.
inline constexpr std::string_view FAILURE_STAGE = "connector_error";

/// Name of the archive that "fetch-archive" returns.
inline constexpr std::string_view FETCHED_ARCHIVE_NAME = "outputs.tar.gz";

/// Handler of "stage-archive": decodes archive_b64 into a private temporary
/// directory, creates remote_dir (mkdir -p, 60 s), uploads the archive into it
/// with rsync and unpacks it there with tar. The record of the step that ended
/// the command with `stage` added, or the failure record. Only an absent
/// required field or an unconvertible port or timeout throws
/// (json::PayloadError); a field of the wrong type is a failure record. Await
/// it directly: the payload is read before the first suspension only.
boost::asio::awaitable<json::Json> run_stage_archive(const json::Json& payload);

/// Handler of "fetch-archive": downloads the contents of remote_path with
/// rsync and returns them as Base64 of a pax tar compressed with gzip -9 (the
/// success record), the failed download's record with `stage`, or the failure
/// record. Only an absent required field, an unconvertible port or timeout,
/// or a remote_path that is not text throws (json::PayloadError).
boost::asio::awaitable<json::Json> run_fetch_archive(const json::Json& payload);

/// {"ok": false, "stage": FAILURE_STAGE, "error": "{kind}: {message}"} for a
/// caught exception.
json::Json failure_record(const std::exception& failure);

namespace detail {
/// Creates `file` (it must not exist, private to its owner) and writes the
/// bytes that the Base64 `text` decodes to, a slice at a time, so that the
/// decoded archive never sits in memory beside its text. Throws Base64Error
/// for text that does not decode; the partial file is left to the caller.
void write_new_file_from_base64(const std::filesystem::path& file, std::string_view text);
}  // namespace detail

}  // namespace norvane::commands
