// The marks at the entry of the demo Pager0 and root task, shared by their assembly source and
// the kernel that checks them. The first word is the instruction "b .+12": it jumps over the
// eight characters of the mark, so the mark never executes.
#pragma once

#define DEMO_MARK_BRANCH 0x14000003
#define DEMO_PAGER0_MARK "VQPAGER0"
#define DEMO_ROOTTASK_MARK "VQROOTTK"
