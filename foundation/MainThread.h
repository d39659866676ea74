#pragma once
// The main-thread call queue: workers hand calls to the main thread and, with Synchronize,
// wait until it has run them. The main thread drains the queue from its loop (the console wakes
// its event loop through the wake handler) or, while it waits for something, with ServeUntil.

#include <functional>

namespace MainThread {

// Makes the calling thread the main thread. By default it is the thread that started the program.
void SetMainThread();
bool IsMainThread();

// Runs fn on the main thread and waits for it; an exception of fn is rethrown here.
// On the main thread itself fn runs at once.
void Synchronize(const std::function<void()>& fn);
// Hands fn to the main thread without waiting.
void Queue(std::function<void()> fn);

// Runs what is pending (main thread only). Returns whether anything ran.
// An exception of a queued call (not of a synchronized one) is rethrown after it.
bool CheckSynchronize();

// Serves the queue until done() is true or timeoutMs has passed (-1: no limit). Returns done().
// Whatever changes what done() looks at must call Notify (TEvent and TThread do).
bool ServeUntil(const std::function<bool()>& done, int timeoutMs = -1);
// Wakes ServeUntil so that it looks at its condition again.
void Notify();

// Called (on any thread) whenever a call is put in the queue: the console wakes its loop from it.
void SetWakeHandler(std::function<void()> handler);

}  // namespace MainThread
