/* Waits for a process's window to become visible and says when, for the
 * start-up benchmark.
 *
 *   wait_visible <timeout seconds>
 *
 * It connects to $DISPLAY, prints "ready" and then reads a process id on
 * standard input. As soon as a window whose _NET_WM_PID is that process id is
 * viewable (mapped, and so are all its ancestors, the window manager's frame
 * included), it prints "visible <t>", t being CLOCK_MONOTONIC in seconds (the
 * clock of Python's time.monotonic), and exits 0. It exits 1 on timeout.
 *
 * It listens for structure events on the root window and on every window
 * below it, so that it wakes on the map that makes the window viewable rather
 * than on a polling tick; a slow poll only guards against a missed event. The
 * watcher starts before the program does, so no window can appear unseen. */

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static Display* display;
static Atom net_wm_pid;
static long target_pid = -1;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Windows vanish between listing and asking; such errors are expected. */
static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static long window_pid(Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (type == XA_CARDINAL && format == 32 && count == 1) pid = (long)*(unsigned long*)data;
    XFree(data);
  }
  return pid;
}

/* Selects structure events on `w` and everything below it, and tells whether
 * a viewable window of the target process is among them. */
static int scan(Window w, int depth) {
  XSelectInput(display, w, SubstructureNotifyMask);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, w, &attributes)) return 0;
  if (attributes.map_state == IsViewable && target_pid > 0 && window_pid(w) == target_pid) {
    return 1;
  }
  if (depth >= 4) return 0;
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(display, w, &root, &parent, &children, &n)) return 0;
  int found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = scan(children[i], depth + 1);
  if (children) XFree(children);
  return found;
}

int main(int argc, char** argv) {
  const double timeout = argc > 1 ? atof(argv[1]) : 30.0;
  display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "wait_visible: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(display);
  scan(root, 0);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  const double deadline = now() + timeout;
  char line[64];
  size_t used = 0;
  struct pollfd fds[2] = {{.fd = ConnectionNumber(display), .events = POLLIN},
                          {.fd = STDIN_FILENO, .events = POLLIN}};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (target_pid > 0 && scan(root, 0)) {
      printf("visible %.6f\n", now());
      fflush(stdout);
      return 0;
    }
    XFlush(display);
    const double left = deadline - now();
    if (left <= 0) {
      fprintf(stderr, "wait_visible: no visible window within %.0f s\n", timeout);
      return 1;
    }
    /* Events wake us at once; the 20 ms tick only guards against a missed one. */
    const int wait_ms = left < 0.02 ? (int)(left * 1000) + 1 : 20;
    if (poll(fds, target_pid > 0 ? 1 : 2, wait_ms) < 0 && errno != EINTR) return 2;
    if (target_pid <= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
      if (n <= 0) return 2;
      used += (size_t)n;
      line[used] = '\0';
      if (strchr(line, '\n')) target_pid = strtol(line, NULL, 10);
    }
  }
}
