function rule = tarvex_stop_rule()
%TARVEX_STOP_RULE  The test with which tarvex_fit stops, as the benchmark's peer applies it.
%   rule = tarvex_stop_rule()
%   The peer (mstep_peer.py) stops its L-BFGS-B once
%     norm(g, 'fro') <= rule.tolerance * max([1, abs(f), rule.scale])
%   holds, the test of tarvex_fit with its default GradientTolerance.
rule = struct('tolerance', 1e-6, 'scale', 0);
end
