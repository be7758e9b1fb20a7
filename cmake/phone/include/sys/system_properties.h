/* Bionic's property reader, which Debian does not package: the two declarations of the phone's C library that
   the library (and the phone's cutils/properties.h) use, as bionic states them. Only for the phone-interface
   check; a phone build takes the NDK's own header. */
#ifndef QUELON_PHONE_SYS_SYSTEM_PROPERTIES_H
#define QUELON_PHONE_SYS_SYSTEM_PROPERTIES_H

#include <sys/cdefs.h>

__BEGIN_DECLS

#define PROP_VALUE_MAX 92

int __system_property_get(const char *__name, char *__value);

__END_DECLS

#endif
