"""On PYTHONPATH, makes the relay stand-in send each program build one byte
short of the size it announced (the update test's short download): the
relay's own stream of the pieces, with the last byte left out."""
import importlib.abc
import importlib.util
import sys


class _ShortPrograms(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name != "vrelay.updates":
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        run = spec.loader.exec_module

        def exec_module(module):
            run(module)
            stream = module.UpdateChannel.stream

            async def short_stream(self, total, pieces, send, what):
                if what.startswith("program "):
                    data = b"".join(bytes(p) for p in pieces)
                    pieces = [data[:-1]]
                return await stream(self, total, pieces, send, what)

            module.UpdateChannel.stream = short_stream

        spec.loader.exec_module = exec_module
        return spec


sys.meta_path.insert(0, _ShortPrograms())
