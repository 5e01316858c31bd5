// How long the writer gathers reports before it starts a commit.
//
// Clients on kept-alive connections send their next report as soon as their
// answer arrives. A writer that commits whatever is queued the moment it is
// free splits such clients into a small group and a large one that commit in
// turn, each report waiting for two commits. Instead, after a commit the
// writer expects as many reports as were in flight when it ended (the ones it
// just answered and the ones already queued), and waits until that many are
// queued again or a bound passes, whichever comes first. The bound is the
// last commit's duration (at most kMaxWait), so waiting never costs more
// than the commit it fills. A lone client expects itself only and never
// waits.
#pragma once

#include <chrono>
#include <cstddef>

namespace quillfern::service::ingest {

class Gather {
  public:
    using Duration = std::chrono::steady_clock::duration;

    // The longest wait, however slow the last commit was.
    static constexpr Duration kMaxWait = std::chrono::milliseconds(20);

    explicit Gather(std::size_t maxReports) : maxReports_(maxReports) {}

    // A commit of `answered` reports has ended after `took`; `queued` reports
    // arrived meanwhile and wait for the next one.
    void committed(std::size_t answered, std::size_t queued, Duration took);

    // How many queued reports make the next commit start without waiting.
    std::size_t target() const { return target_; }
    // How long the writer, once free with reports queued, may wait for the
    // target to be reached.
    Duration bound() const { return bound_; }
    // Whether `queued` reports start a commit now.
    bool ready(std::size_t queued) const { return queued >= target_; }

  private:
    std::size_t maxReports_;
    std::size_t target_ = 1;
    Duration bound_{0};
};

}  // namespace quillfern::service::ingest
