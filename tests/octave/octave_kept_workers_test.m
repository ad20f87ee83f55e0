function failures = octave_kept_workers_test()
% The threads the module keeps between calls, as Octave loads and clears it:
% calls with 'Threads', 4 share three threads of the module (the same bits as
% one thread); clearing the module ('clear Tarvex', 'clear functions') runs
% its exit function, which ends them; the module loaded again works; and the
% session exits (tarvex_run_test) with the threads of the last call parked.
failures = {};
c = tarvex_test_case(5, 3, 40, 61, 'general');
base = threadCount();
one = Tarvex(c.args{:}, 'Threads', 1);
for clearing = {'clear Tarvex', 'clear functions'}
    for call = 1:3
        four = Tarvex(c.args{:}, 'Threads', 4);
        failures = tarvex_expect(failures, tarvex_test_bits(four, one), 'four threads differ from one');
        failures = tarvex_expect(failures, threadCount() == base + 3, ...
                                 'call %d: %d threads, expected %d', call, threadCount(), base + 3);
    end
    eval(clearing{1});
    failures = tarvex_expect(failures, settledThreadCount(base) == base, ...
                             '%s leaves %d threads, expected %d', clearing{1}, threadCount(), base);
end
failures = tarvex_expect(failures, tarvex_test_bits(Tarvex(c.args{:}, 'Threads', 4), one), ...
                         'the module loaded again differs');
end

function n = threadCount()
n = numel(dir('/proc/self/task')) - 2;   % without . and ..
end

% The count once it has settled at `expected` (a joined thread leaves /proc a
% moment after its join returns), or what it is after some seconds.
function n = settledThreadCount(expected)
n = threadCount();
for attempt = 1:500
    if n == expected
        return;
    end
    pause(0.01);
    n = threadCount();
end
end
