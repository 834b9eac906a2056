// Stand-in: Apple additions to headers that glibc also has, included first.
#pragma once
#include <pthread.h>
#include <sys/socket.h>

#define SO_NOSIGPIPE 0x1022

#ifdef __cplusplus
extern "C" {
#endif
int pthread_cond_timedwait_relative_np(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
#ifdef __cplusplus
}
#endif
