// Our declaration of the SystemConfiguration call the validator makes (who is logged in at the console), written from Apple's documentation; on macOS the SDK's header is used instead.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// https://developer.apple.com/documentation/systemconfiguration/scdynamicstore
typedef const struct SCDynamicStoreOpaque* SCDynamicStoreRef;

// The name of the user logged in at the console (the caller releases it),
// and through `uid` and `gid`, when not NULL, its user and group id; NULL
// when nobody is logged in. NULL `store` asks through a temporary session.
// https://developer.apple.com/documentation/systemconfiguration/scdynamicstorecopyconsoleuser(_:_:_:)
CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef store, uid_t* uid, gid_t* gid);

#ifdef __cplusplus
}
#endif
