/* The demo client's shared library: what the program prints comes from here. */
#ifndef OV3_DEMO_GREETING_H
#define OV3_DEMO_GREETING_H

const char *demo_greeting(void);
/* A checksum over the library's tables, so that both files change together. */
unsigned long demo_table_sum(void);

#endif
