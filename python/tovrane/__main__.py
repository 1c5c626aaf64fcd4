"""`python -m tovrane`: the main job (see tovrane.demo)."""

from tovrane.demo import main

if __name__ == "__main__":
    raise SystemExit(main())
