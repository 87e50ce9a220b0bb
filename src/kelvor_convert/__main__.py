"""``python -m kelvor_convert``: the ``kelvor-convert`` command."""

from .cli import main

raise SystemExit(main())
