/* The demo client: prints its version, the library's greeting and checksum,
 * and the first line of each data file it finds. */
#include "greeting.h"

#include <stdio.h>
#include <string.h>

static const char *const data_files[] = {
    "data/readme.txt",
    "data/colors.txt",
    "data/whats-new.txt",
};

static void print_first_line(const char *path)
{
    char line[256];
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    if (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        printf("  %s: %s\n", path, line);
    }
    fclose(f);
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("%d\n", DEMO_VERSION);
        return 0;
    }
    printf("Orvane demo client, version %d\n", DEMO_VERSION);
    printf("  library: %s (table %lx)\n", demo_greeting(), demo_table_sum());
#if DEMO_VERSION >= 2
    printf("  new in version 2: this line\n");
#endif
    for (size_t i = 0; i < sizeof data_files / sizeof data_files[0]; ++i)
        print_first_line(data_files[i]);
    return 0;
}
