/* Checks for the test programs written in C: each failed check is reported
   and counted, and the program ends with ExpectResult(). One translation
   unit per program. */
#ifndef TESTING_EXPECT_H_
#define TESTING_EXPECT_H_

#include <stdio.h>

static int expect_failures = 0;

/* `name` names the case of a table; "" outside tables. */
#define EXPECT_CASE(name, cond)                                          \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: %s%sexpected %s\n", __FILE__, __LINE__,    \
              (name), *(name) ? ": " : "", #cond);                       \
      ++expect_failures;                                                 \
    }                                                                    \
  } while (0)

#define EXPECT(cond) EXPECT_CASE("", cond)

/* The program's exit code. */
static inline int ExpectResult(void) {
  if (expect_failures == 0) printf("PASSED\n");
  return expect_failures == 0 ? 0 : 1;
}

#endif /* TESTING_EXPECT_H_ */
