"""What a run does (`Plan`), from the options once they passed the usage checks: the steps of
each device's sequence, its executables and fixtures, the devices chosen and what the fleet
expects of them, the result files; fixed then, so that no part of the run changes what
another part reads."""

from .judge import Step
from .session import Sequence


class Plan:
    """What the run does, from the options once they passed the usage checks: fixed then
    (`fixed`), so that no part of the run changes what another part reads. (The servers in
    it are the run's, whose state is theirs.)"""

    def __init__(self, options, executables, expectations, fleet, required):
        self.level = options.level
        self.scenarios = options.scenarios.split()
        self.executables = executables  # {ABI: the executable for it}
        self.fixtures = options.fixtures
        self.expectations = expectations
        self.device_timeout = options.device_timeout
        self.retries = options.retries
        self.out = options.out
        self.junit = options.junit
        self.html = options.html
        self.summary = options.summary
        self.jobs = options.jobs
        self.all = options.all
        self.fail_on_flaky = options.fail_on_flaky
        self.pipeline = options.pipeline
        self.fleet = fleet
        self.servers = []           # the run's Servers, in the order given
        self.expected = {}          # the fleet's level by device, (Server, serial)
        self.required_keys = set()  # the fleet's devices marked required
        self.expected_abi = {}      # the fleet's ABI by device, where its line names one
        self.required_abis = []     # the ABIs required at each required level
        self.fleet_text = None      # the fleet file's text, kept in the journal for resume
        self.serials = []           # the devices -s names, as (Server, serial)
        self.required = required
        self.argv = []              # the command line, kept in the journal for resume
        self.wait_for_device = options.wait_for_device
        self.shard = options.shard  # (I, N) of a sharded run, else None

    def fixed(self):
        self._fixed = True
        return self

    def __setattr__(self, name, value):
        if getattr(self, "_fixed", False):
            raise AttributeError("the run's plan is fixed once checked: %s" % name)
        object.__setattr__(self, name, value)

    def new_steps(self):
        return [Step(number, word) for number, word in enumerate(self.scenarios, 1)]

    def sequence(self):
        return Sequence(self.level, self.expectations, self.executables, self.fixtures,
                        self.wait_for_device)
