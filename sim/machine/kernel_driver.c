/* A kernel driver file of the demo machine. The system only looks for these
 * files and reads their version record; it never loads them, so the file is
 * a small ELF object whose only content that matters is that record. */
#include <stddef.h>
#include <string.h>

size_t sn_kernel_driver_name_length(const char* name);
size_t sn_kernel_driver_name_length(const char* name) { return name ? strlen(name) : 0; }
