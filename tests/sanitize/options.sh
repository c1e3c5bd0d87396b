# Sanitizer settings for the sanitizer test run and the fuzz runs; sourced with $build set.
# Every report also goes to a file under $build/sanitizer-logs, so that a report in a child
# process (a server a test starts) fails the run even when the test ignores its exit code.
here_sanitize="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sanitizer_logs="$build/sanitizer-logs"
mkdir -p "$sanitizer_logs"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1:log_path=$sanitizer_logs/asan"
export LSAN_OPTIONS="suppressions=$here_sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:report_error_type=1:log_path=$sanitizer_logs/ubsan"

# Fails (status 1) when any report was written; prints them.
sanitizer_reports() {
    local found=0 f
    for f in "$sanitizer_logs"/*; do
        [ -e "$f" ] || continue
        found=1
        echo "=== sanitizer report: $f"
        head -n 60 "$f"
    done
    return "$found"
}
