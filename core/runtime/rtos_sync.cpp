// Mutexes, semaphores and event-flag groups of the real-time layer.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_internal.h"
#include "core/runtime/rtos_log.h"
#include "core/runtime/rtos_wait.h"

struct quil_rtos_mutex_s {
    pthread_mutex_t mutex;
};

struct quil_rtos_sem_s {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t count;
};

struct quil_rtos_event_s {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    char* name;
    uint32_t flags;
};

namespace {

int32_t createMutex(quil_rtos_mutex* out, int type, const char* function) {
    QUIL_RTOS_CHECK(out != nullptr, function);
    auto* m = new (std::nothrow) quil_rtos_mutex_s;
    QUIL_RTOS_CHECK(m != nullptr, function);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    int rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    QUIL_RTOS_CHECK(rc == 0, function);
    *out = m;
    return QUIL_OK;
}

bool eventMet(uint32_t word, uint32_t requested, uint32_t option) {
    switch (option) {
        case QUIL_RTOS_EVENT_OR:
        case QUIL_RTOS_EVENT_OR_CLEAR:
            return (word & requested) != 0;
        case QUIL_RTOS_EVENT_AND:
        case QUIL_RTOS_EVENT_AND_CLEAR:
            return (word & requested) == requested;
        default:
            return false;  // an unknown option is never met
    }
}

}  // namespace

// ---- mutexes ------------------------------------------------------------------------

int32_t quil_rtos_mutex_create(quil_rtos_mutex* mutex, const char*, uint32_t) {
    return createMutex(mutex, PTHREAD_MUTEX_DEFAULT, "quil_rtos_mutex_create");
}

int32_t quil_rtos_mutex_recursive_create(quil_rtos_mutex* mutex, const char*, uint32_t) {
    return createMutex(mutex, PTHREAD_MUTEX_RECURSIVE, "quil_rtos_mutex_recursive_create");
}

int32_t quil_rtos_mutex_delete(quil_rtos_mutex mutex) {
    QUIL_RTOS_CHECK(mutex != nullptr, "quil_rtos_mutex_delete");
    QUIL_RTOS_CHECK(pthread_mutex_destroy(&mutex->mutex) == 0, "quil_rtos_mutex_delete");
    delete mutex;
    return QUIL_OK;
}

int32_t quil_rtos_mutex_get(quil_rtos_mutex mutex, uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(mutex != nullptr, "quil_rtos_mutex_get");
    if (timeout_ms == QUIL_WAIT_FOREVER) {
        QUIL_RTOS_CHECK(pthread_mutex_lock(&mutex->mutex) == 0, "quil_rtos_mutex_get");
        return QUIL_OK;
    }
    if (timeout_ms == QUIL_NO_WAIT) {
        int rc = pthread_mutex_trylock(&mutex->mutex);
        if (rc == EBUSY) {
            return QUIL_ERR_TIMEOUT;
        }
        QUIL_RTOS_CHECK(rc == 0, "quil_rtos_mutex_get");
        return QUIL_OK;
    }
    QUIL_RTOS_LOG(QUIL_EVENT_CAT_RTOS, QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_INVALID_ARG,
                  "Timed mutex locks not supported on this platform");
    QUIL_RTOS_FAIL("quil_rtos_mutex_get");
}

int32_t quil_rtos_mutex_put(quil_rtos_mutex mutex) {
    QUIL_RTOS_CHECK(mutex != nullptr, "quil_rtos_mutex_put");
    QUIL_RTOS_CHECK(pthread_mutex_unlock(&mutex->mutex) == 0, "quil_rtos_mutex_put");
    return QUIL_OK;
}

// ---- semaphores ---------------------------------------------------------------------

int32_t quil_rtos_sem_create(quil_rtos_sem* sem, const char*, uint32_t initial_count) {
    QUIL_RTOS_CHECK(sem != nullptr, "quil_rtos_sem_create");
    auto* s = new (std::nothrow) quil_rtos_sem_s;
    QUIL_RTOS_CHECK(s != nullptr, "quil_rtos_sem_create");
    QUIL_RTOS_CHECK(pthread_mutex_init(&s->mutex, nullptr) == 0, "quil_rtos_sem_create");
    quil_rtos_cond_init(&s->cond);
    s->count = initial_count;
    *sem = s;
    return QUIL_OK;
}

int32_t quil_rtos_sem_delete(quil_rtos_sem sem) {
    QUIL_RTOS_CHECK(sem != nullptr, "quil_rtos_sem_delete");
    pthread_mutex_lock(&sem->mutex);
    pthread_mutex_unlock(&sem->mutex);
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->mutex);
    delete sem;
    return QUIL_OK;
}

int32_t quil_rtos_sem_get(quil_rtos_sem sem, uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(sem != nullptr, "quil_rtos_sem_get");
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(timeout_ms);
    pthread_mutex_lock(&sem->mutex);
    int32_t rc = QUIL_OK;
    while (sem->count == 0 && rc == QUIL_OK) {
        rc = quil_rtos_wait(&sem->cond, &sem->mutex, &deadline);
    }
    // A put's wake-up may reach this waiter just as its time runs out: the count it finds is
    // taken all the same. A waiter that leaves on a stop request passes the wake-up on, so
    // no other waiter sleeps while a count is there.
    if (sem->count > 0 && rc != QUIL_ERR_ABORT) {
        sem->count -= 1;
        rc = QUIL_OK;
    } else if (sem->count > 0) {
        pthread_cond_signal(&sem->cond);
    }
    pthread_mutex_unlock(&sem->mutex);
    return rc;
}

void quil_rtos_sem_lock(quil_rtos_sem sem) {
    QUIL_RTOS_CHECK(sem != nullptr, "quil_rtos_sem_get");
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(QUIL_WAIT_FOREVER);
    deadline.interruptible = false;
    pthread_mutex_lock(&sem->mutex);
    while (sem->count == 0) {
        // Neither timed nor interruptible: the loop checks the count again whatever it returns.
        (void)quil_rtos_wait(&sem->cond, &sem->mutex, &deadline);
    }
    sem->count -= 1;
    pthread_mutex_unlock(&sem->mutex);
}

int32_t quil_rtos_sem_put(quil_rtos_sem sem) {
    QUIL_RTOS_CHECK(sem != nullptr, "quil_rtos_sem_put");
    pthread_mutex_lock(&sem->mutex);
    sem->count += 1;
    pthread_cond_signal(&sem->cond);
    pthread_mutex_unlock(&sem->mutex);
    return QUIL_OK;
}

// ---- event-flag groups --------------------------------------------------------------

int32_t quil_rtos_event_create(quil_rtos_event* group, const char* name) {
    QUIL_RTOS_CHECK(group != nullptr, "quil_rtos_event_create");
    auto* g = new (std::nothrow) quil_rtos_event_s;
    QUIL_RTOS_CHECK(g != nullptr, "quil_rtos_event_create");
    QUIL_RTOS_CHECK(pthread_mutex_init(&g->mutex, nullptr) == 0, "quil_rtos_event_create");
    quil_rtos_cond_init(&g->cond);
    g->name = strdup(name ? name : "");
    QUIL_RTOS_CHECK(g->name != nullptr, "quil_rtos_event_create");
    g->flags = 0;
    *group = g;
    return QUIL_OK;
}

int32_t quil_rtos_event_delete(quil_rtos_event group) {
    QUIL_RTOS_CHECK(group != nullptr, "quil_rtos_event_delete");
    pthread_mutex_lock(&group->mutex);  // no caller still inside
    pthread_mutex_unlock(&group->mutex);
    pthread_cond_destroy(&group->cond);
    pthread_mutex_destroy(&group->mutex);
    std::free(group->name);
    delete group;
    return QUIL_OK;
}

namespace {

int32_t eventGet(quil_rtos_event group, uint32_t requested, uint32_t option, uint32_t* actual,
                 quil_rtos_wait_deadline deadline) {
    pthread_mutex_lock(&group->mutex);
    int32_t rc = QUIL_OK;
    for (;;) {
        uint32_t word = group->flags;
        if (actual) {
            *actual = word;
        }
        if (eventMet(word, requested, option)) {
            if (option == QUIL_RTOS_EVENT_OR_CLEAR || option == QUIL_RTOS_EVENT_AND_CLEAR) {
                group->flags = word & ~requested;
            }
            break;
        }
        rc = quil_rtos_wait(&group->cond, &group->mutex, &deadline);
        if (rc != QUIL_OK) {
            break;
        }
    }
    pthread_mutex_unlock(&group->mutex);
    return rc;
}

}  // namespace

int32_t quil_rtos_event_get(quil_rtos_event group, uint32_t requested, uint32_t option,
                            uint32_t* actual, uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(group != nullptr, "quil_rtos_event_get");
    return eventGet(group, requested, option, actual, quil_rtos_wait_begin(timeout_ms));
}

int32_t quil_rtos_event_get_since(quil_rtos_event group, uint32_t requested, uint32_t option,
                                  uint32_t* actual, uint32_t start_tick, uint32_t timeout_ms) {
    QUIL_RTOS_CHECK(group != nullptr, "quil_rtos_event_get_since");
    quil_rtos_wait_deadline deadline = quil_rtos_wait_begin(timeout_ms);
    if (timeout_ms != QUIL_WAIT_FOREVER && timeout_ms != QUIL_NO_WAIT) {
        quil_rtos_wait_measure_from(&deadline, start_tick);
    }
    return eventGet(group, requested, option, actual, deadline);
}

int32_t quil_rtos_event_set(quil_rtos_event group, uint32_t flags, uint32_t option) {
    QUIL_RTOS_CHECK(group != nullptr, "quil_rtos_event_set");
    QUIL_RTOS_CHECK(option == QUIL_RTOS_EVENT_OR || option == QUIL_RTOS_EVENT_AND,
                    "quil_rtos_event_set");
    pthread_mutex_lock(&group->mutex);
    group->flags = option == QUIL_RTOS_EVENT_OR ? (group->flags | flags) : (group->flags & flags);
    pthread_cond_broadcast(&group->cond);
    pthread_mutex_unlock(&group->mutex);
    return QUIL_OK;
}
