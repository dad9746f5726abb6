#pragma once
// The job worker and the process-wide slots that connect otherwise separate threads.

#include <atomic>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/once_slot.h"
#include "runtime/messages.h"

namespace webshell {
class App;
}

namespace runtime {

using Job = std::function<void()>;

// Hands a job to the one worker thread (started on first use). Jobs run one at a
// time in submission order; a job that throws is logged and the worker goes on.
void submit_job(Job job);
void job_worker_loop(base::Receiver<Job> rx);

using HotkeySender = base::Sender<HotkeyAction>;
using LearnSender = base::Sender<LearnEvent>;

// Filled once at start-up and read without a lock.
base::OnceSlot<HotkeySender>& controller_sender();
base::OnceSlot<std::shared_ptr<webshell::App>>& shared_app_handle();
base::OnceSlot<LearnSender>& learn_sender();
// Set by the auto-learn thread while it watches a paste; the event tap reads
// it on every key press, without a lock.
std::atomic<bool>& learn_watch();

void set_demo_flag();
bool demo_flag();

}  // namespace runtime
