// Hands a streamed body from the thread that produces it to the connection
// that sends it, a few chunks at a time: the producer waits while the client
// is slow, so a large export never sits in memory whole.
#pragma once

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "http/answer.h"

namespace quillfern::service::http {

struct PipeItem {
    enum class Kind { Chunk, End, Failed };
    Kind kind = Kind::End;
    std::string bytes;
};

class ChunkPipe {
  public:
    // Producer side. Blocks while kMaxWaitingChunks chunks wait; false once
    // the consumer has gone.
    bool push(std::string chunk);
    // The last item: End after a complete body, Failed otherwise.
    void finish(bool failed);

    // Consumer side: the next item, in order.
    boost::asio::awaitable<PipeItem> next();
    // The consumer reads no more; a waiting producer is released.
    void abandon();

    static constexpr std::size_t kMaxWaitingChunks = 4;

  private:
    void deliver(PipeItem item, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable space_;
    std::deque<PipeItem> items_;
    std::function<void(PipeItem)> waiting_;
    bool abandoned_ = false;
};

// A ChunkSink that gathers small writes into chunks of about kChunkBytes.
class PipeSink : public ChunkSink {
  public:
    explicit PipeSink(ChunkPipe& pipe) : pipe_(pipe) {}
    bool write(std::string_view bytes) override;
    // Sends what is gathered; false once the consumer has gone.
    bool flush();

    static constexpr std::size_t kChunkBytes = 64 * 1024;

  private:
    ChunkPipe& pipe_;
    std::string pending_;
    bool open_ = true;
};

}  // namespace quillfern::service::http
