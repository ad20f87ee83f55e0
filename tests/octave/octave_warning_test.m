function failures = octave_warning_test()
% Warnings as Octave receives them from the gateway's end of a call
% (tarvex_warning_probe, built on call_error.cpp): once per identifier, with
% the identifier and the text as MATLAB gives them (no "name: " prefix),
% after the output is set; before the error of a failing call; as an error
% when warning('error', id) asks for one, the session going on; silent when
% the identifier is off.
failures = {};
addpath(getenv('TARVEX_PROBE_DIR'));
state = warning();
cleanup = onCleanup(@() warning(state));

warning('on', 'Tarvex:probe');
lastwarn('');
[printed, x] = evalcOutput(@() tarvex_warning_probe(0));
[message, identifier] = lastwarn();
failures = tarvex_expect(failures, x == 2, 'the probe returned %g', x);
failures = tarvex_expect(failures, strcmp(identifier, 'Tarvex:probe') && strcmp(message, 'probe warning 1'), ...
                         'lastwarn is [%s] "%s"', identifier, message);
failures = tarvex_expect(failures, numel(strfind(printed, 'probe warning')) == 1, ...
                         'the warning was not printed once:\n%s', printed);

lastwarn('');
try
    tarvex_warning_probe(1);
    failures = tarvex_expect(failures, false, 'the failing probe raised no error');
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:probeFailed'), 'the failing probe raised [%s] %s', ...
                             err.identifier, err.message);
end
[message, identifier] = lastwarn();
failures = tarvex_expect(failures, strcmp(identifier, 'Tarvex:probe') && strcmp(message, 'probe warning 1'), ...
                         'a failing call did not warn first: lastwarn is [%s] "%s"', identifier, message);

warning('error', 'Tarvex:probe');
try
    y = tarvex_warning_probe(0);
    failures = tarvex_expect(failures, false, 'warning(''error'', ...) did not make the warning an error (output %g)', y);
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:probe') && strcmp(err.message, 'probe warning 1'), ...
                             'the warning made an error is [%s] "%s"', err.identifier, err.message);
end

warning('off', 'Tarvex:probe');
lastwarn('');
[printed, x] = evalcOutput(@() tarvex_warning_probe(0));
failures = tarvex_expect(failures, x == 2 && isempty(strfind(printed, 'probe warning')) && isempty(lastwarn()), ...
                         'a warning that is off still showed: %s', printed);
failures = tarvex_expect(failures, tarvex_warning_probe(0) == 2, 'the probe fails after the warnings');
end

function [printed, value] = evalcOutput(call)
% What call() prints (warnings included) and its value.
value = [];
printed = evalc('value = call();');
end
