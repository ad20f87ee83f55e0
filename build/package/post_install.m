function post_install(desc)
% Run by pkg install once the package is in place: moves the help text
% Tarvex.m from the package folder into the architecture folder, beside the
% compiled module Tarvex.mex. Octave takes the help of a MEX function from the
% .m file of the same name in the module's folder (where the module takes
% precedence over it); elsewhere on the path the .m file would shadow the
% module or leave it without help.
arch = [__octave_config_info__('canonical_host_type'), '-', __octave_config_info__('api_version')];
archDir = fullfile(desc.archprefix, arch);
if ~exist(fullfile(archDir, 'Tarvex.mex'), 'file')
    error('Tarvex:notBuilt', 'tarvex: the build left no Tarvex.mex in %s.', archDir);
end
[ok, message] = movefile(fullfile(desc.dir, 'Tarvex.m'), archDir);
if ~ok
    error('Tarvex:install', 'tarvex: cannot move Tarvex.m into %s: %s', archDir, message);
end
end
