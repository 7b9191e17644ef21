/* A multi-threaded host that forks while its other threads keep failing: every child's
 * first failing call must report its message, whatever those threads were doing at the
 * fork. The workers start short-lived threads that fail once and end, so the library's
 * bookkeeping of per-thread messages is busy all the time; the forking thread itself never
 * fails before a fork, so a child's failure is its first and needs that bookkeeping too.
 * A child that blocks is ended by its own alarm and counted as a failure, so a hang fails
 * the test instead of hanging it. Prints a closing count. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pelumbra.h"

enum { workers = 8, forks = 3000, child_seconds = 5, test_seconds = 120 };

static atomic_int stop = 0;

/* One failing call (a null handle), then the thread ends with its message slot. */
static void *fail_once(void *unused) {
    double value = 0.0;
    (void)unused;
    (void)pelumbra_linear_eval(NULL, 0.5, &value);
    return NULL;
}

static void *worker(void *unused) {
    (void)unused;
    while (!atomic_load(&stop)) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, fail_once, NULL) == 0) {
            pthread_join(thread, NULL);
        } else {
            fail_once(NULL);
        }
    }
    return NULL;
}

/* The child: alone in its process, its first failing call and the message it leaves. */
static void child(void) {
    static const char expected[] = "linear handle is null";
    char text[64];
    double value = 0.0;
    alarm(child_seconds);
    if (pelumbra_linear_eval(NULL, 0.5, &value) != -1) {
        _exit(2);
    }
    if (pelumbra_last_error(text, sizeof text) != (int)sizeof expected ||
        strcmp(text, expected) != 0) {
        _exit(3);
    }
    _exit(0);
}

int main(void) {
    pthread_t threads[workers];
    int started = 0;
    int passed = 0;
    int failed = 0;
    /* A backstop for the parent itself: the default action of SIGALRM ends the test. */
    alarm(test_seconds);
    for (int k = 0; k < workers; ++k) {
        if (pthread_create(&threads[k], NULL, worker, NULL) == 0) {
            ++started;
        }
    }
    if (started == 0) {
        printf("FAILED: no worker thread could be started\n");
        return 1;
    }
    for (int i = 0; i < forks; ++i) {
        int status = 0;
        pid_t pid = fork();
        if (pid == 0) {
            child();
        }
        if (pid < 0) {
            printf("FAILED: fork %d: %s\n", i, strerror(errno));
            ++failed;
            break;
        }
        if (waitpid(pid, &status, 0) != pid) {
            printf("FAILED: waitpid for fork %d\n", i);
            ++failed;
            break;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++passed;
        } else {
            ++failed;
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
                /* One is enough to fail, and waiting out more would only slow the test. */
                printf("FAILED: child %d blocked on its first failing call\n", i);
                break;
            } else {
                printf("FAILED: child %d ended with status %d\n", i, status);
            }
        }
    }
    atomic_store(&stop, 1);
    for (int k = 0; k < started; ++k) {
        pthread_join(threads[k], NULL);
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
