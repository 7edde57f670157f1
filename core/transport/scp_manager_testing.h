// Test hooks of the message channel managers (FCC, HDC, UFCC, UHDC), for the tests of the
// managers and of their users.
#pragma once

// For tests: `entered` is called by an entry point of any manager once it has found the
// manager open, before it reads the manager's state; `exit_waits` by an exit just before it
// waits for such calls to end. Null removes a hook.
void scp_mgmt_test_set_hooks(void (*entered)(void* context), void (*exit_waits)(void* context),
                             void* context);
