#include "norvane/commands/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace norvane::commands {
namespace {

constexpr std::size_t WINDOW = 32 * 1024;  // what deflate can refer back to
constexpr unsigned MAX_THREADS = 16;
constexpr int RAW_DEFLATE = -15;  // window bits: no zlib header, a 32 KiB window
constexpr int MEMORY_LEVEL = 8;   // zlib's default, as gzip uses

unsigned thread_count(unsigned asked) {
  if (asked == 0) asked = std::thread::hardware_concurrency();
  return std::clamp(asked, 1U, MAX_THREADS);
}

const Bytef* bytes_of(std::string_view text) { return reinterpret_cast<const Bytef*>(text.data()); }

void put_le32(std::string& out, unsigned long value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

/// One thread's deflate state, reused from block to block: setting up a
/// level 9 stream allocates a few hundred KiB.
struct GzipWriter::Deflater {
  z_stream stream{};
  bool ready = false;

  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }

  /// Deflates `input` into `out` as a piece of one raw deflate stream that
  /// `dictionary` precedes: ended by a sync flush on a byte boundary, or as
  /// the stream's final block when `last`. Returns the CRC-32 of `input`.
  unsigned long compress(std::string_view dictionary, std::string_view input, bool last, int level, std::string& out) {
    if (!ready) {
      if (deflateInit2(&stream, level, Z_DEFLATED, RAW_DEFLATE, MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflate cannot start");
      }
      ready = true;
    } else if (deflateReset(&stream) != Z_OK) {
      throw std::runtime_error("deflate cannot restart");
    }
    if (!dictionary.empty() &&
        deflateSetDictionary(&stream, bytes_of(dictionary), static_cast<uInt>(dictionary.size())) != Z_OK) {
      throw std::runtime_error("deflate refused its dictionary");
    }
    // The bound covers a finished stream; a sync flush adds at most a few bytes.
    out.resize(deflateBound(&stream, static_cast<uLong>(input.size())) + 16);
    stream.next_in = const_cast<Bytef*>(bytes_of(input));
    stream.avail_in = static_cast<uInt>(input.size());
    std::size_t produced = 0;
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream.avail_out = static_cast<uInt>(out.size() - produced);
      const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      produced = out.size() - stream.avail_out;
      const bool complete = last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out != 0;
      if (complete) break;
      out.resize(out.size() * 2);
    }
    out.resize(produced);
    return crc32(0L, bytes_of(input), static_cast<uInt>(input.size()));
  }
};

GzipWriter::GzipWriter(Sink out, int level, unsigned threads)
    : out_(std::move(out)),
      level_(level),
      threads_(thread_count(threads)),
      batch_size_(BLOCK_SIZE * BLOCKS_PER_THREAD * threads_),
      deflaters_(new Deflater[threads_]),
      crc_(crc32(0L, Z_NULL, 0)) {
  pending_.reserve(batch_size_);
  // Magic, deflate, no flags, no time stamp, the level hint, Unix.
  const char extra_flags = level == 9 ? 2 : (level == 1 ? 4 : 0);
  write_out(std::string{'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', extra_flags, '\x03'});
}

GzipWriter::~GzipWriter() = default;

void GzipWriter::write(std::string_view bytes) {
  if (finished_) throw std::logic_error("gzip stream already finished");
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), batch_size_ - pending_.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() == batch_size_) compress_pending(false);
  }
}

void GzipWriter::finish() {
  if (finished_) throw std::logic_error("gzip stream already finished");
  finished_ = true;
  compress_pending(true);
  std::string trailer;
  put_le32(trailer, crc_);
  put_le32(trailer, static_cast<unsigned long>(total_in_ & 0xFFFFFFFFULL));
  write_out(trailer);
}

void GzipWriter::compress_pending(bool last) {
  const std::string_view input = pending_;
  // The final call always makes a block, possibly empty, to end the stream.
  const std::size_t blocks = std::max<std::size_t>((input.size() + BLOCK_SIZE - 1) / BLOCK_SIZE, last ? 1 : 0);
  const auto block = [&](std::size_t i) { return input.substr(i * BLOCK_SIZE, BLOCK_SIZE); };
  // Kept from batch to batch: their room is reused rather than allocated anew.
  if (outputs_.size() < blocks) outputs_.resize(blocks);
  std::vector<unsigned long> crcs(blocks);

  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&](Deflater& deflater) {
    try {
      for (std::size_t i = next++; i < blocks; i = next++) {
        const std::size_t begin = i * BLOCK_SIZE;
        const std::size_t primed = std::min(begin, WINDOW);
        const std::string_view dictionary = i == 0 ? std::string_view(dictionary_) : input.substr(begin - primed, primed);
        crcs[i] = deflater.compress(dictionary, block(i), last && i + 1 == blocks, level_, outputs_[i]);
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = blocks;
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min<std::size_t>(threads_, blocks);
    for (std::size_t t = 1; t < wanted; ++t) {
      try {
        helpers.emplace_back(work, std::ref(deflaters_[t]));
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the others share the work
      }
    }
    work(deflaters_[0]);
  }  // the helpers are joined here
  if (failure) std::rethrow_exception(failure);

  for (std::size_t i = 0; i < blocks; ++i) {
    write_out(outputs_[i]);
    crc_ = crc32_combine(crc_, crcs[i], static_cast<z_off_t>(block(i).size()));
  }
  total_in_ += input.size();
  if (input.size() >= WINDOW) {
    dictionary_.assign(input.substr(input.size() - WINDOW));
  } else {
    dictionary_.append(input);
    if (dictionary_.size() > WINDOW) dictionary_.erase(0, dictionary_.size() - WINDOW);
  }
  pending_.clear();
}

void GzipWriter::write_out(std::string_view bytes) { out_(bytes); }

}  // namespace norvane::commands
