#pragma once
// A gzip stream compressed on several threads at once. The input is cut into
// blocks that are deflated side by side, each primed with the 32 KiB of input
// before it, and joined in order into one ordinary gzip member; any gunzip
// reads it. At level 9 deflate is by far the slowest step of building an
// archive, and this spreads it over the machine's cores.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::commands {

class GzipWriter {
 public:
  /// Where the compressed stream goes, piece by piece, in order.
  using Sink = std::function<void(std::string_view)>;

  /// Writes to `out`. `threads` 0 means one per hardware thread.
  GzipWriter(Sink out, int level, unsigned threads = 0);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  /// Adds bytes to the stream. Throws what the sink throws, and
  /// std::runtime_error when deflate fails.
  void write(std::string_view bytes);

  /// Compresses what is left and writes the gzip trailer; nothing may be
  /// written afterwards. Same faults as write.
  void finish();

  /// Input bytes taken per block, and blocks per thread in one batch.
  static constexpr std::size_t BLOCK_SIZE = 128 * 1024;
  static constexpr std::size_t BLOCKS_PER_THREAD = 16;

 private:
  struct Deflater;

  void compress_pending(bool last);
  void write_out(std::string_view bytes);

  Sink out_;
  int level_;
  unsigned threads_;
  std::size_t batch_size_;
  std::unique_ptr<Deflater[]> deflaters_;  // one per thread
  std::string pending_;  // input not yet compressed
  std::string dictionary_;  // the last 32 KiB of input already compressed
  std::vector<std::string> outputs_;  // each block's deflated bytes
  unsigned long crc_;
  unsigned long long total_in_ = 0;
  bool finished_ = false;
};

}  // namespace norvane::commands
