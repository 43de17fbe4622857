// The demo Pager0 (default) and root task (DEMO_ROOTTASK): nothing but their mark at the
// entry and an idle loop behind it.
#include "demo_marks.h"

        .section .text.start, "ax"
        .global _start
_start:
        .inst   DEMO_MARK_BRANCH
#ifdef DEMO_ROOTTASK
        .ascii  DEMO_ROOTTASK_MARK
#else
        .ascii  DEMO_PAGER0_MARK
#endif
1:      wfe
        b       1b
