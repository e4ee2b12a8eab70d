/* Built twice by build-client.sh, with DEMO_VERSION 1 and 2: version 2 says
 * something else and fills its table with another rule, the way a real
 * release changes code and constants in a few places. */
#include "greeting.h"

#define TABLE_SIZE 4096

static unsigned long table[TABLE_SIZE];

static void fill_table(void)
{
    for (unsigned long i = 0; i < TABLE_SIZE; ++i)
#if DEMO_VERSION >= 2
        table[i] = i * 2654435761ul + 17;
#else
        table[i] = i * 2654435761ul;
#endif
}

const char *demo_greeting(void)
{
#if DEMO_VERSION >= 2
    return "Hello from the demo library, version 2 (now with a new greeting)";
#else
    return "Hello from the demo library, version 1";
#endif
}

unsigned long demo_table_sum(void)
{
    unsigned long sum = 0;
    fill_table();
    for (unsigned long i = 0; i < TABLE_SIZE; ++i)
        sum = sum * 31 + table[i];
    return sum;
}
