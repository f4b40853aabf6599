#pragma once
// Change events across processes. Every committed write appends to the hive's change log and then
// touches the hive file's time stamp; one thread per process watches the folders of the hives that
// have armed events (inotify, IN_ATTRIB), reads the log past each event's mark and signals the
// events whose key, subtree and filter the changes meet. An event's descriptor is an eventfd that is
// readable exactly while the event is signalled.
#include "platform/registry/Hive.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zxp::platform::registry {

struct ArmRequest
{
    std::shared_ptr<Hive> hive;
    std::int64_t keyId = 0;
    std::string path; // folded path of the key from the hive root
    std::uintptr_t keyHandle = 0;
    bool subtree = false;
    win::DWORD filter = 0;
};

win::HREGEVENT createChangeEvent();
bool closeChangeEvent(win::HREGEVENT event);
bool resetChangeEvent(win::HREGEVENT event);
win::DWORD waitChangeEvent(win::HREGEVENT event, win::DWORD milliseconds);
int changeEventFd(win::HREGEVENT event);
win::LSTATUS armChangeEvent(win::HREGEVENT event, const ArmRequest& request);
// Closing a key signals the events armed through it and disarms them.
void keyHandleClosed(std::uintptr_t keyHandle);

// Whether a logged change meets an armed watch: exposed for the tests of the matching rule.
bool changeMeetsWatch(const std::string& changePath, int changeKind, const std::string& watchPath, bool subtree,
                      win::DWORD filter);

// Forgets every event and the watching thread in a child after fork() (they belong to the parent).
void abandonChangeEventsAfterFork();

} // namespace zxp::platform::registry
