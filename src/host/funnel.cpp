#include "host/funnel.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

namespace tarvon {

void park_thread() noexcept {
    // Leave the process's signals to the threads that can still act on them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) pause();
}

}  // namespace tarvon
