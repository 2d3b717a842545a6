/* Preloaded into 32-bit Wine processes run under qemu-i386 user-mode
 * emulation. qemu leaves sigcontext.trapno at -1, and Wine decides what kind
 * of fault it has from trapno: without this, an access violation reaches the
 * program as an illegal instruction. This wraps the handlers installed for
 * the fault signals and fills trapno in from the signal and its si_code. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>

#define SIGNALS 65

static struct sigaction installed[SIGNALS];
static int wrapped[SIGNALS];
static int (*next_sigaction)(int, const struct sigaction*, struct sigaction*);

static int is_fault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP;
}

/* x86 exception vectors: 0 divide, 1 debug, 3 breakpoint, 6 invalid opcode,
   11 segment not present, 13 general protection, 14 page fault, 16 x87. */
static int trap_number(int sig, const siginfo_t* info) {
    switch (sig) {
    case SIGSEGV: return info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR ? 14 : 13;
    case SIGBUS: return 11;
    case SIGILL: return 6;
    case SIGFPE: return info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF ? 0 : 16;
    case SIGTRAP: return info->si_code == TRAP_BRKPT || info->si_code == TRAP_TRACE ? 1 : 3;
    }
    return -1;
}

static void repair_then_forward(int sig, siginfo_t* info, void* context) {
    ucontext_t* uc = context;
    if (info != NULL && info->si_code > 0 && (int)uc->uc_mcontext.gregs[REG_TRAPNO] == -1) {
        uc->uc_mcontext.gregs[REG_TRAPNO] = trap_number(sig, info);
    }
    if (installed[sig].sa_flags & SA_SIGINFO) {
        installed[sig].sa_sigaction(sig, info, context);
    } else if (installed[sig].sa_handler != SIG_IGN && installed[sig].sa_handler != SIG_DFL) {
        installed[sig].sa_handler(sig);
    }
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    if (next_sigaction == NULL) next_sigaction = dlsym(RTLD_NEXT, "sigaction");
    if (sig <= 0 || sig >= SIGNALS || !is_fault(sig)) return next_sigaction(sig, act, old);

    const struct sigaction previous = installed[sig];
    const int was_wrapped = wrapped[sig];
    int result;
    if (act != NULL && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
        struct sigaction ours = *act;
        ours.sa_flags |= SA_SIGINFO;
        ours.sa_sigaction = repair_then_forward;
        installed[sig] = *act;
        result = next_sigaction(sig, &ours, old);
        if (result == 0) {
            wrapped[sig] = 1;
        } else {
            installed[sig] = previous;
        }
    } else {
        result = next_sigaction(sig, act, old);
        if (result == 0 && act != NULL) wrapped[sig] = 0;
    }
    if (result == 0 && old != NULL && was_wrapped) *old = previous;
    return result;
}
