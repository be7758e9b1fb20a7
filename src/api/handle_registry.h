// The handles QuelonInit made and QuelonDestroy has not yet released: the only handle pointers a
// bypassed call reads through.
#ifndef QUELON_API_HANDLE_REGISTRY_H
#define QUELON_API_HANDLE_REGISTRY_H

struct QuelonHandle;

namespace quelon {

// Throws std::bad_alloc when the record cannot grow.
void RegisterHandle(const QuelonHandle *handle);
void UnregisterHandle(const QuelonHandle *handle);
bool IsLiveHandle(const QuelonHandle *handle);

}  // namespace quelon

#endif
