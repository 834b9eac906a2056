// Stand-in: the kernel event queue that Asio's reactor uses on Apple platforms.
#pragma once
#include <stdint.h>
#include <time.h>

// Declares the kqueue interface for compiling: callers fill these records with EV_SET, pass them
// to kevent() as changes, and receive events in the same layout.
struct kevent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_USER (-10)
#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_ERROR 0x4000
// 0x8000 is 32768, above the int16_t maximum of 32767, so flags must stay unsigned.
#define EV_EOF 0x8000
#define EV_OOBAND 0x2000
#define NOTE_TRIGGER 0x01000000
// Evaluates kevp once, so an argument like p++ advances one record, not six.
#define EV_SET(kevp, a, b, c, d, e, f) \
  do {                                 \
    struct kevent* kev_ = (kevp);      \
    kev_->ident = (a);                 \
    kev_->filter = (b);                \
    kev_->flags = (c);                 \
    kev_->fflags = (d);                \
    kev_->data = (e);                  \
    kev_->udata = (f);                 \
  } while (0)

#ifdef __cplusplus
extern "C" {
#endif
int kqueue(void);
// This function hides the struct's plain name, so the type needs the struct keyword.
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);
#ifdef __cplusplus
}
#endif
