/* Host stand-in of the phone's system property reader. */
#ifndef QUELON_HOST_SYS_SYSTEM_PROPERTIES_H
#define QUELON_HOST_SYS_SYSTEM_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

/* Copies the value (at most PROP_VALUE_MAX bytes with the NUL) and returns its length; 0 when unset. */
int __system_property_get(const char *name, char *value);

#ifdef __cplusplus
}
#endif

#endif
