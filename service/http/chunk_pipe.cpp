// The hand-over of streamed chunks between a pool thread and a connection.
#include "http/chunk_pipe.h"

#include <utility>

#include "http/off_thread.h"

namespace quillfern::service::http {

// Called with the lock held. waiting_ is set only while items_ is empty, so handing an item
// straight to the waiting consumer cannot overtake a queued one.
void ChunkPipe::deliver(PipeItem item, std::unique_lock<std::mutex>& lock) {
    if (waiting_) {
        auto handler = std::move(waiting_);
        waiting_ = nullptr;
        // The handler runs unlocked, since it may call back into the pipe and mutex_ is not
        // recursive.
        lock.unlock();
        handler(std::move(item));
        return;
    }
    items_.push_back(std::move(item));
}

bool ChunkPipe::push(std::string chunk) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return abandoned_ || items_.size() < kMaxWaitingChunks; });
    if (abandoned_) {
        return false;
    }
    deliver(PipeItem{PipeItem::Kind::Chunk, std::move(chunk)}, lock);
    return true;
}

// Does not wait for space, so the last item may be the fifth in the queue and the producer's
// thread is not held up.
void ChunkPipe::finish(bool failed) {
    std::unique_lock lock(mutex_);
    if (abandoned_) {
        return;
    }
    deliver(PipeItem{failed ? PipeItem::Kind::Failed : PipeItem::Kind::End, {}}, lock);
}

boost::asio::awaitable<PipeItem> ChunkPipe::next() {
    return awaitResult<PipeItem>([this](std::function<void(PipeItem)> done) {
        std::unique_lock lock(mutex_);
        if (items_.empty()) {
            waiting_ = std::move(done);
            return;
        }
        PipeItem item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        space_.notify_one();
        done(std::move(item));
    });
}

void ChunkPipe::abandon() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        items_.clear();
        waiting_ = nullptr;
    }
    space_.notify_all();
}

bool PipeSink::write(std::string_view bytes) {
    if (!open_) {
        return false;
    }
    // Chunks are not cut to size: 65,500 gathered bytes plus a row of 100 go out as one chunk of
    // 65,600.
    pending_.append(bytes);
    if (pending_.size() >= kChunkBytes) {
        return flush();
    }
    return true;
}

bool PipeSink::flush() {
    // Nothing gathered means nothing pushed: an empty chunk on the wire would read as the end of
    // the chunked body.
    if (open_ && !pending_.empty()) {
        open_ = pipe_.push(std::move(pending_));
        pending_.clear();
    }
    return open_;
}

}  // namespace quillfern::service::http
