/*
 * Runs submitted closures on a single detached thread and holds the slots and flags that link
 * threads across the process. The first submit_job creates the queue and its worker; the mutex is
 * held for the send alone, not while a job runs.
 */
#include "runtime/jobs.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"

namespace runtime {

namespace {

struct JobQueue {
  std::mutex mutex;
  base::Sender<Job> sender;
};

// The queue is allocated and not freed, so a submitter running during static destruction still
// finds its mutex and sender alive.
JobQueue& job_queue() {
  // The static's one-time initialisation starts exactly one worker.
  static JobQueue* queue = [] {
    auto* q = new JobQueue;
    auto [tx, rx] = base::channel<Job>();
    q->sender = std::move(tx);
    std::thread(job_worker_loop, std::move(rx)).detach();
    return q;
  }();
  return *queue;
}

std::atomic<bool> g_demo{false};

}  // namespace

void submit_job(Job job) {
  auto& q = job_queue();
  std::lock_guard lock(q.mutex);
  q.sender.send(std::move(job));  // a failed send drops the job
}

void job_worker_loop(base::Receiver<Job> rx) {
  while (auto job = rx.recv()) {
    try {
      (*job)();
    } catch (const std::exception& e) {
      base::log_line(fmt::format("job: failed: {}", e.what()));
    } catch (...) {
      base::log_line("job: failed");
    }
  }
}

base::OnceSlot<HotkeySender>& controller_sender() {
  static base::OnceSlot<HotkeySender> slot;
  return slot;
}

base::OnceSlot<std::shared_ptr<webshell::App>>& shared_app_handle() {
  static base::OnceSlot<std::shared_ptr<webshell::App>> slot;
  return slot;
}

base::OnceSlot<LearnSender>& learn_sender() {
  static base::OnceSlot<LearnSender> slot;
  return slot;
}

std::atomic<bool>& learn_watch() {
  static std::atomic<bool> watch{false};
  return watch;
}

// This release pairs with the acquire in demo_flag: a thread that sees true also sees everything
// written before it.
void set_demo_flag() { g_demo.store(true, std::memory_order_release); }
bool demo_flag() { return g_demo.load(std::memory_order_acquire); }

}  // namespace runtime
