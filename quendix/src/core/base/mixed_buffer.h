#ifndef QUENDIX_SRC_CORE_BASE_MIXED_BUFFER_H_
#define QUENDIX_SRC_CORE_BASE_MIXED_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "quendix/netlib/base/shared_bytes.h"
#include "quendix/src/core/base/range_body.h"

namespace zq {

class BaseBuffer;
class BlockPool;
class SeqBuffer;

// Merges HTTP range pieces (by byte offset) and fixed-size peer chunks (by
// index), arriving in any order, into the ordered byte stream of one player
// range. Three ways of working, chosen by the owner:
//  - ordered (mode 1): WriteHttpData appends pieces that reach the contiguous
//    end; WriteChunk parks chunks until the gap before them is filled;
//  - offset (offset_mode_ set): InsertHttpData/InsertChunk park everything by
//    byte offset;
//  - chunk-send (mode 2): WriteNextChunk keeps chunks and ReadByChunk reads
//    them straight from the chunk map.
// All offsets are absolute file offsets; chunk i starts at i * chunk size
// (64-bit). Stale or misplaced input is logged and counted in the write's
// wasted out-parameter, never an error to the caller. Network thread only.
class MixedBuffer {
 public:
  static constexpr int kLinkBufferType = 1;
  static constexpr int kChunkSendMode = 2;
  static constexpr uint64_t kOpenEnd = ~uint64_t{0};
  // A maximum cache size below this is replaced by kDefaultMaxCacheBytes.
  static constexpr uint64_t kMinMaxCacheBytes = 12801;
  static constexpr uint64_t kDefaultMaxCacheBytes = 524288;
  // The most a drained string storage keeps: one TLS read pass (1 MiB) lands
  // before the player's send drains it, and a download that gave its
  // allocation back on every drain grew it again, copying, on every pass.
  static constexpr size_t kKeptStorageBytes = size_t{2} << 20;
  // Room offered to a source that reads in place, when the download takes
  // that much before its bound: a plain-http origin's socket is read in
  // reads this large (256 KiB reads cost the proxy 1.3 times the CPU a byte),
  // a TLS one in records from a bulk hold.
  static constexpr size_t kTargetRoomBytes = 1024 * 1024;

  // pool: the Context's block pool, used when buffer_type is 1; not owned,
  // outlives the buffer. Without a pool the string storage is used.
  MixedBuffer(BlockPool* pool, int buffer_type, const std::string& owner_tag);
  // Drop mode keeps up to max_cache_bytes already read behind the send offset
  // for re-reads after a seek back; it always uses the string storage, the
  // only one that can copy from a position.
  MixedBuffer(BlockPool* pool, int buffer_type, const std::string& owner_tag,
              uint64_t max_cache_bytes, bool drop_mode);
  ~MixedBuffer();
  MixedBuffer(const MixedBuffer&) = delete;
  MixedBuffer& operator=(const MixedBuffer&) = delete;

  void SetMode(int mode) { mode_ = mode; }
  void SetFileSize(uint64_t file_size) { file_size_ = file_size; }
  void SetChunkSize(uint32_t chunk_size);
  // Starts a new player range [start, end] (end kOpenEnd: to the end of the
  // file); keeps held bytes the range can use. Returns the bytes discarded.
  uint64_t SetRange(uint64_t start, uint64_t end);

  // Writes return the bytes that became contiguous and set *wasted (may be
  // null) to the bytes given that were not new, plus parked bytes found stale.
  uint64_t WriteHttpData(const RangeBody& body, uint64_t* wasted);
  uint64_t WriteChunk(uint32_t index, std::string data, uint64_t* wasted);
  uint64_t WriteNextChunk(uint32_t index, std::string data, uint64_t* wasted);
  uint64_t InsertHttpData(const RangeBody& body, uint64_t* wasted);
  uint64_t InsertChunk(uint32_t index, std::string data, uint64_t* wasted);
  // Memory where the next bytes of an HTTP body at file offset may be read
  // in place: the string storage's end, when offset is the receive offset.
  // Sets *out and returns its size (at most max), or returns 0. The bytes
  // count only once WriteHttpData gets them (pointing there).
  size_t WritableAt(uint64_t offset, char** out, uint64_t max);
  // Gives the string storage's allocation back when it holds nothing.
  void ReleaseIfEmpty();
  // The allocation a drained string storage keeps, at most
  // kKeptStorageBytes: the owner's bound on what it holds, so that many
  // downloads sharing a budget keep no more than before.
  void SetKeptBytes(uint64_t bytes);

  // Reads return the bytes delivered, at most capacity, from file offset start.
  uint64_t Read(std::string& out, uint64_t start, uint64_t capacity);
  uint64_t Read(char* out, uint64_t start, uint64_t capacity);
  // Read without a copy: *out is set to a view of the bytes that stays valid
  // and unchanged while it is held, whatever the buffer does meanwhile. The
  // string storage shares its bytes; the link storage copies them into one.
  uint64_t ReadShared(SharedBytes* out, uint64_t start, uint64_t capacity);
  uint64_t ReadByChunk(std::string& out, uint64_t start, uint64_t capacity);

  uint64_t GetRecvOffset() const { return recv_offset_; }
  uint64_t GetSendOffset() const { return send_offset_; }
  uint64_t GetBufferedSize() const;
  uint64_t GetTotalSize() const;
  uint64_t GetReadableSize() const;
  uint64_t GetChunkGap() const;
  uint64_t GetRangeGap() const;
  uint64_t GetPendingEnd() const;
  bool IsComplete() const;
  bool IsRangeComplete() const;

  // Set by the owner before use when it parks by offset (InsertHttpData,
  // InsertChunk); selects which map SetRange clears.
  bool offset_mode_ = false;

 private:
  uint64_t ChunkStart(uint32_t index) const {
    return static_cast<uint64_t>(index) * fixed_chunk_size_;
  }
  bool InChunkSendMode() const { return mode_ == kChunkSendMode; }
  void Append(const char* data, uint64_t size);
  // Appends the body from recv on and advances recv; returns the bytes
  // appended, or 0 with *wasted set when nothing of it is new.
  uint64_t AppendHttp(const RangeBody& body, uint64_t* wasted);
  // Moves parked chunks that became contiguous into the storage. Stale chunks
  // (wholly before recv) are dropped; their bytes and the overlapping front of
  // moved chunks are added to *stale_bytes.
  uint64_t MoveChunks(bool push, uint64_t* stale_bytes);
  // The same for mix_buffer_.
  uint64_t MovePieces(bool push, uint64_t* stale_bytes);
  uint64_t MoveParked(bool by_offset, bool push, uint64_t* stale_bytes);
  // One parked entry starting at start <= recv: appends what lies from recv
  // on, adds the overlap to *stale_bytes and returns the bytes appended.
  uint64_t AppendParked(const std::string& data, uint64_t start, uint64_t label, bool push,
                        uint64_t* stale_bytes);
  // The end of WriteHttpData and InsertHttpData: the body from recv on, then
  // what it made contiguous.
  uint64_t AppendThenMove(const RangeBody& body, uint64_t* wasted, bool by_offset);
  // Counts the given chunk as wasted when no chunk size is set.
  bool CheckChunkSize(uint32_t index, const std::string& data, uint64_t* wasted) const;
  // Front of WriteChunk and InsertChunk: false, with *wasted set, for an empty
  // chunk, one of the wrong size, or one wholly behind the receive offset.
  bool AcceptChunk(uint32_t index, const std::string& data, uint64_t* wasted);
  // WriteChunk (parked by index in chunks_) and InsertChunk (by offset in
  // mix_buffer_): stores the chunk, then moves what became contiguous.
  uint64_t ParkChunk(uint32_t index, std::string data, uint64_t* wasted, bool by_offset);
  void InitStorage(BlockPool* pool);
  // Where a read delivers: exactly one of the three is set.
  struct ReadSink {
    std::string* out = nullptr;
    char* raw = nullptr;
    SharedBytes* shared = nullptr;
  };
  uint64_t ReadImpl(const ReadSink& sink, uint64_t start, uint64_t capacity);
  uint64_t ReadKept(const ReadSink& sink, uint64_t start, uint64_t capacity);
  // n held bytes from storage position pos (string storage only).
  void DeliverAt(const ReadSink& sink, uint64_t n, uint64_t pos);

  std::string tag_;
  std::unique_ptr<BaseBuffer> storage_;  // the "order buffer"
  SeqBuffer* seq_storage_ = nullptr;     // storage_ when it is a SeqBuffer
  bool link_storage_ = false;            // storage_ is a LinkBuffer
  std::map<uint32_t, std::string> chunks_;
  std::map<uint64_t, std::string> mix_buffer_;
  uint32_t fixed_chunk_size_ = 0;
  uint64_t file_size_ = 0;  // 0 until known
  uint64_t send_offset_ = 0;
  uint64_t recv_offset_ = 0;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = kOpenEnd;
  uint64_t drop_offset_ = 0;
  bool drop_mode_ = false;
  uint64_t max_cache_bytes_ = 0;
  int buffer_type_ = 0;
  uint64_t send_buffer_size_ = 0;
  uint32_t next_chunk_index_ = 0;  // 0: not yet set
  int mode_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_MIXED_BUFFER_H_
