/* In C the public header declares no function: a C compiler would give it C
 * linkage, under which the module exports nothing. An object named after
 * each export would clash with any such declaration. The export table's
 * names and pointer types are there for C. */
#include <quorlan/streaming_server.h>

#define QSS_OBJECT_NAMED_AFTER(name, always) int name;
QSS_EXPORT_LIST(QSS_OBJECT_NAMED_AFTER)

#define QSS_NAME_AND_TYPE(name, always)              \
    const char* const name##_name = QSS_NAME_##name; \
    QSS_FN_##name name##_function;
QSS_EXPORT_LIST(QSS_NAME_AND_TYPE)
