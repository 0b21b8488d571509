"""The base class of every dashboard panel.

A panel sets two tables and calls the framework to draw them:

- ``param_dict``: tab key -> setting key -> {"default", "type", "info",
  "label", optional "disabled", "hide", "control"}. ``sort_out_param()`` builds
  one widget per setting and keeps the current value, read as "type", under
  "output"; a change of a setting on view recomputes its tab ("update_func").
- ``switch_dict``: tab key -> {"display_name", "icon", "panel_func",
  "update_func", "output_area", "latest_result"}. The framework shows a tab by
  calling its "panel_func" and displaying the widgets of its "output_area".

Layout (``navigator`` then ``panel_template``): ``whole_panel.children[0]`` is
the header: progress bar, title, selects, tab switcher (``selected_item``),
the settings of the tab on view (at ``param_loc``), the message area
(``children[-2]``: alerts, snackbars, the confirmation dialog) and the
panel's own widgets (``children[-1].children[0]`` is the first container
given as ``custom_widgets``). ``whole_panel.children[1].children[0]`` shows
the tab on view, or the alerts that tell why it cannot be drawn.

Every event handler of a panel's widgets runs in one guard: the progress bar
shows while it runs, the panel's buttons are disabled and enabled again
afterwards (also after an error), an exception is shown as a dismissible
alert with its message, and a click that succeeds shows a snackbar (its
text set with ``component.success_message``). Handlers are put under the
guard when ``show_panel`` returns and after every guarded run (``on_event``
handlers and the ``vue_`` callbacks that template widgets install);
``guard(func)`` does it for a callback that no widget of the panel holds.

A control can have a note beside it (``refusals_beside``): what its handlers
refuse (a ``ValueError``) shows there, in the message's own words, instead
of at the top of the panel; the next success of the panel clears it. The
register buttons of ``component.register_btn_popup`` get theirs: a press
with no result on view is refused there before the dialog opens. A note in a
dialog that has closed by the time the handler fails (a run that closes its
settings dialog before it starts) is out of sight: the refusal then goes to
the note's fallback (a note beside the run's status), else to the alerts.

A panel holds the registered data set it loaded; when that data set is
registered anew under its name (processed again), the panel's next action
loads the new one instead, and the results the tabs computed on the old one
are dropped with its models.

Deletions ask first: ``confirm_delete(item, resets, on_confirm)`` opens a
dialog that names what is deleted and what else is reset.

Models may be deleted or registered elsewhere while a panel is open (another
panel, the registry, code): ``follow_registry`` gives a panel a watch that
re-reads the registry before the model choices are used, drops the models
gone and commits the rest again.

A panel works on the store of its workspace: while it is built, shown and
handles an event, that store is the one in use (``StoreBinding.in_use``), so
the data sets, zoos and suites it reads and registers stay with the
workspace's own records after ``MLFLOW_HOME`` names another folder.
"""

from __future__ import annotations

import contextlib
import functools
import logging
import types
import weakref
from typing import Optional

import ipyvue
import ipyvuetify as v
import ipywidgets

from trelvo.dashboard.custom_widgets.dialog_keys import DialogKeys
from trelvo.dashboard.panels import component
from trelvo.dashboard.panels._shared import load_marked_version, registered_name
from trelvo.dashboard.panels.css import load_css
from trelvo.utils.typecheck import check_types

__all__ = ["BasePanel", "RegistryWatch"]

logger = logging.getLogger(__name__)

_OVERFLOW = ("auto", "visible", "hidden", "scroll")
_PANEL_WIDTH = 1000
_NONE_ENTRIES = ("", "{}")

# The text under the progress bar, shown and hidden.
_PROGRESS_TEXT = "trelvo-progress-text text-caption px-3 pt-1"
_PROGRESS_TEXT_HIDDEN = _PROGRESS_TEXT + " d-none"

# Default snackbar text of a click handler that succeeds.
_DONE = "Done"


def _tab_index(data) -> int:
    """The tab index that a switcher event carries ({} and None: the first tab)."""
    if data is None or (isinstance(data, dict) and not data):
        return 0
    if isinstance(data, bool):
        raise ValueError("Not a tab index: %r" % (data,))
    try:
        return int(data)
    except (TypeError, ValueError):
        raise ValueError("Not a tab index: %r" % (data,)) from None


def _split_names(text) -> list:
    if text is None or text in _NONE_ENTRIES:
        return []
    return [part.strip() for part in str(text).split(",") if part.strip()]




def _same_setting(old, new) -> bool:
    """Whether a setting's new value is the one it holds (plain equality, no array logic)."""
    if type(old) is not type(new):
        return False
    try:
        same = old == new
    except Exception:
        return False
    return same is True

class _hold_buttons:
    """Records what is written into the ``disabled`` trait of some buttons while it holds them.

    A validator sees every write, also one that leaves the value as it is (a
    handler disabling a button the guard has already disabled), which a change
    observer would miss. Until ``recording`` is set, writes are not recorded.
    """

    def __init__(self, buttons):
        self.recording = None
        self._buttons = list(buttons)
        self._previous = {}
        for button in self._buttons:
            self._previous[id(button)] = button._trait_validators.get("disabled")
            button._register_validator(self._record, ["disabled"])

    def _record(self, owner, proposal):
        if self.recording is not None:
            self.recording[id(proposal["owner"])] = bool(proposal["value"])
        return proposal["value"]

    def release(self):
        for button in self._buttons:
            previous = self._previous.get(id(button))
            if previous is None:
                button._trait_validators.pop("disabled", None)
            else:
                button._trait_validators["disabled"] = previous
        self._buttons = []


def _on_store_of(experiment):
    """The block in which the store that workspace ``experiment`` was built on is the one in use
    (nothing changes for a workspace without one)."""
    store = getattr(experiment, "_store", None)
    return store.in_use() if store is not None else contextlib.nullcontext()


def _on_workspace_store(method, experiment_of):
    """``method`` run on the store of the workspace that ``experiment_of(self, args, kwargs)`` gives."""

    @functools.wraps(method)
    def on_store(self, *args, **kwargs):
        with _on_store_of(experiment_of(self, args, kwargs)):
            return method(self, *args, **kwargs)

    on_store._trelvo_on_store = True
    return on_store


def _walk(roots):
    """Every widget reachable from ``roots`` through children and slots, each once."""
    stack, seen = list(roots), set()
    while stack:
        widget = stack.pop()
        if isinstance(widget, (list, tuple)):
            stack.extend(widget)
            continue
        if not isinstance(widget, ipywidgets.Widget) or id(widget) in seen:
            continue
        seen.add(id(widget))
        yield widget
        children = getattr(widget, "children", None)
        if isinstance(children, (list, tuple)):
            stack.extend(children)
        elif isinstance(children, ipywidgets.Widget):
            stack.append(children)
        slots = getattr(widget, "v_slots", None)
        if isinstance(slots, (list, tuple)):
            for slot in slots:
                if isinstance(slot, dict):
                    stack.append(slot.get("children"))


class BasePanel:
    """Base of the dashboard panels.

    Parameters
    ----------
    experiment : Experiment
        The workspace; the panel starts on its current data set ``ds``.
    data_select_disable : bool, default False
        Whether the data set select is locked (the workspace keeps to one data set).
    param_dict : dict, default None
        The settings table; when given, its widgets are built at once.
    overflow_y : str, default "auto"
        CSS overflow of the panel body: "auto", "visible", "hidden" or "scroll".
    panel_height : int, default 600
        Height in pixels that chart sizes (``flex_height``) are derived from.
    """

    @check_types
    def __init__(self, experiment, data_select_disable: bool = False,
                 param_dict: Optional[dict] = None, overflow_y: str = "auto",
                 panel_height: int = 600):
        if overflow_y not in _OVERFLOW:
            raise ValueError("overflow_y must be one of %s, got %r" % (", ".join(_OVERFLOW),
                                                                       overflow_y))
        if panel_height <= 0:
            raise ValueError("panel_height must be a positive number of pixels, got %d"
                             % panel_height)
        self.experiment = experiment
        self.ds = experiment.ds
        self.data_select_disable = bool(data_select_disable)
        self.overflow_y = overflow_y
        self.panel_height = panel_height
        self.panel_width = _PANEL_WIDTH
        self.param_dict = param_dict
        self.switch_dict = {}
        self.dataset_select = None
        self.dataset_list = []
        self.data_select = None
        self.model_select = None
        self.model_list = []
        self.related_models = {}
        self.models = []
        self.model = None
        self.whole_panel = None
        self.param_loc = None
        self.last_error = None
        self._model_zoo = getattr(experiment, "mz", None)
        self._feature_counts = {}
        self._splitted = False
        self._param_widgets = {}
        self._settings_block = None
        self._content = None
        self._message_area = None
        self._current_tab = 0
        self._stale = set()
        self._data_changed = False
        self._drawn = False
        self._showing = False
        self._guard_depth = 0
        self._pending_success = None
        self._suppress_success = False
        self._error_alerts = []
        self._refusal_alerts = []
        # id of a control -> (the control, the note beside it that shows its refusals)
        self._refusal_notes = {}
        # id of a note -> the note that shows its refusals while it is out of sight
        self._fallback_notes = {}
        # (name, registration id) of the registered data set last loaded as ``ds``
        self._loaded_registration = None
        # name -> the registration id of that data set the panel loaded last
        self._registrations_loaded = {}
        self._replacement_alerts = []
        self._hold_workspace_registration()
        self.selected_item = v.Tabs(v_model=0, show_arrows=True, class_="trelvo-tabs",
                                    children=[])
        self.circular_progress = v.Html(tag="div", class_="d-flex justify-center pa-4",
                                        children=[v.ProgressCircular(indeterminate=True,
                                                                     color="primary", size=48)])
        self.confirm_dialog = component.ConfirmDialog()
        self._notice = component.custom_snackbar("", color="success", absolute=True)
        self._notice.class_ = "trelvo-notice"
        self._progress = v.ProgressLinear(indeterminate=True, color="primary", height=4,
                                          class_="trelvo-progress d-none")
        # What a run that may take long is computing, under the progress bar (``busy_text``).
        self._progress_text = v.Html(tag="div", class_=_PROGRESS_TEXT_HIDDEN, children=[])
        if param_dict is not None:
            self.sort_out_param()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        init = cls.__dict__.get("__init__")
        if init is not None and not getattr(init, "_trelvo_on_store", False):
            cls.__init__ = _on_workspace_store(
                init, lambda self, args, kwargs: kwargs.get("experiment", args[0] if args else None))
        show = cls.__dict__.get("show_panel")
        if show is None or getattr(show, "_trelvo_show", False):
            return

        @functools.wraps(show)
        def show_panel(self, *args, **kwargs):
            outer = not self._showing
            self._showing = True
            try:
                result = show(self, *args, **kwargs)
            finally:
                if outer:
                    self._showing = False
            if outer:
                self._after_show()
            return result

        show_panel._trelvo_show = True
        cls.show_panel = _on_workspace_store(show_panel, lambda self, args, kwargs: self.experiment)

    # -- data sets and models ---------------------------------------------------------

    @property
    def model_zoo(self):
        """The model roster through which registered models are listed and loaded."""
        if self._model_zoo is None:
            self._model_zoo = self.dataset_zoo()
        return self._model_zoo

    @model_zoo.setter
    def model_zoo(self, value):
        self._model_zoo = value

    def dataset_zoo(self):
        """A new model roster of the panel's data set ``ds`` within the workspace."""
        from trelvo.models.model_roster import ModelRoster

        return ModelRoster(self.ds, experiment_name="%s:%s" % (self.ds.name,
                                                              self.experiment.name))

    def dataset_info(self) -> dict:
        """The workspace's description of the data set (``get_dataset_info``), for the panel's
        own data set when that is another one: the processed data set its models are trained
        on may have another target, and so another task type, than the raw one."""
        info = self.experiment.get_dataset_info()
        ds = self.ds
        if ds is not self.experiment.ds and getattr(ds, "data", None) is not None:
            info = {"all_feature_names": ds.all_feature_names, "task_type": ds.task_type,
                    "feature_names": ds.feature_names, "target_name": ds.target_feature_name}
        return info

    def _workspace_tags(self) -> dict:
        return dict(self.experiment.get_mlflow_experiment().tags or {})

    def _workspace_datasets(self) -> list:
        """The names of the workspace's data sets: its raw data set, then its processed ones."""
        tags = self._workspace_tags()
        return _split_names(tags.get("raw_dataset")) + _split_names(tags.get("md_datasets"))

    def _registered_datasets(self) -> dict:
        """Registered data set name -> its listing tags."""
        table = self.ds.list_registered_data()
        return {name: (tags if isinstance(tags, dict) else {})
                for name, tags in zip(table["Name"], table["Tags"])}

    def _dataset_entries(self, splitted: bool) -> list:
        """Names the data set select offers: the workspace's data sets, or every
        registered one once the workspace supports several; with ``splitted``
        only those registered with a train/test split."""
        registered = self._registered_datasets()
        if self._workspace_tags().get("single_dataset") == "False":
            names = list(registered)
        else:
            names = self._workspace_datasets()
        entries = []
        for name in names:
            if name in registered and name not in entries:
                if not splitted or str(registered[name].get("splitted")) == "True":
                    entries.append(name)
        return entries

    @check_types
    def get_dataset_select(self, splitted: bool = False):
        """The data set select (``dataset_select``), offering ``dataset_list``.

        With ``splitted``, only data sets with a train/test split are offered,
        and when the panel's data set is not one of them the first one is loaded.
        """
        self._splitted = bool(splitted)
        entries = self._dataset_entries(self._splitted)
        self.dataset_list = list(entries)
        current = self.ds.name if self.ds.data is not None else None
        if current in entries:
            value = current
        elif entries:
            value = entries[0]
            if self._splitted:
                self.load_experiment_data(name=value)
        else:
            value = None
        if self.dataset_select is None:
            self.dataset_select = v.Select(label="Data Set", items=entries, v_model=value,
                                           disabled=self.data_select_disable, dense=True,
                                           outlined=True, hide_details=True,
                                           class_="trelvo-dataset-select")
        else:
            self.dataset_select.items = entries
            self.dataset_select.v_model = value
        return self.dataset_select

    def get_registered_data_name(self, entry):
        """The registered data set name behind a data set select entry, or None."""
        self._data_changed = True
        if not isinstance(entry, str) or entry in _NONE_ENTRIES:
            return None
        if entry in self.dataset_list:
            return entry
        return entry if entry in self._registered_datasets() else None

    def _new_dataset(self):
        from trelvo.data.frame_store import FrameStore

        return FrameStore()

    @check_types
    def load_experiment_data(self, name: str):
        """Load the registered data set ``name`` as the panel's data set ``ds``."""
        dataset = self._new_dataset()
        dataset.load_registered_data(name)
        self.ds = dataset
        registration = self._registration_of(name)
        self._loaded_registration = (name, registration)
        before = self._registrations_loaded.get(name)
        if registration is not None:
            self._registrations_loaded[name] = registration
        if before is not None and registration is not None and before != registration:
            # The data set was registered anew: what the tabs computed came from the one it
            # replaced, and is not registered under its name.
            self._drop_results()
        self._data_changed = True
        if self.dataset_select is not None and name in (self.dataset_select.items or []):
            self.dataset_select.v_model = name

    def _hold_workspace_registration(self):
        """The panel starts on the workspace's data set: the registration that it was loaded
        from is the one the panel holds (the current one when the workspace does not tell)."""
        ds = self.ds
        name = getattr(ds, "name", None)
        if getattr(ds, "data", None) is None or not isinstance(name, str) or not name:
            return
        record = getattr(self.experiment, "ds_registration", None)
        if isinstance(record, tuple) and len(record) == 2 and record[0] == name:
            registration = record[1]
        else:
            registration = self._registration_of(name)
        if registration is not None:
            self._loaded_registration = (name, registration)
            self._registrations_loaded[name] = registration

    def _drop_results(self):
        for record in self.switch_dict.values():
            if isinstance(record, dict) and "latest_result" in record:
                record["latest_result"] = None

    def _registration_of(self, name):
        """The id of the current registration of data set ``name`` (None: unknown)."""
        try:
            table = self.ds.list_registered_data(name=name)
        except Exception:  # a store that cannot be read: nothing to compare with
            return None
        if "Id" not in table.columns or "Name" not in table.columns:
            return None
        ids = table.loc[table["Name"] == name, "Id"].tolist()
        return ids[0] if ids else None

    def dataset_replaced(self) -> bool:
        """Whether the registered data set the panel holds was registered anew since it was
        loaded (processed again, for instance): what the panel holds is then out of date."""
        loaded = self._loaded_registration
        if loaded is None or loaded[1] is None or getattr(self.ds, "name", None) != loaded[0]:
            return False
        now = self._registration_of(loaded[0])
        return now is not None and now != loaded[1]

    def _follow_replacement(self):
        """Load the data set the panel holds again, as its data set select does, in place of
        the action asked for; say so."""
        name = self.ds.name
        select = self.dataset_select
        handlers = getattr(select, "_event_handlers_map", {}).get("change") if select else None
        loaded = False
        if handlers is not None and handlers.callbacks:
            select.fire_event("change", name)
            # Not loaded when its change failed: the alert of that failure says why.
            loaded = not self.dataset_replaced()
        text = ("The data set %s was replaced since this panel loaded it (it was processed and "
                "registered again), so this action did not run on the old one. " % name)
        if loaded:
            text += "The panel now holds the new data set: check the settings and try again."
        else:
            text += "Open the panel again to load the new one."
        alert = v.Alert(type="warning", dense=True, outlined=True, dismissible=True,
                        v_model=True, class_="trelvo-replaced ma-1", children=[text])
        area = self._message_area
        area.children = [w for w in area.children if w not in self._replacement_alerts] + [alert]
        self._replacement_alerts = [alert]

    def _clear_replacement_alerts(self):
        if self._replacement_alerts and self._message_area is not None:
            area = self._message_area
            area.children = [w for w in area.children if w not in self._replacement_alerts]
        self._replacement_alerts = []

    def load_chosen_data(self, entry):
        """Load the registered data set that a data set select entry names, as ``ds``.

        Returns its registered name; an entry that names no registered data set
        keeps the data set loaded and returns None.
        """
        name = self.get_registered_data_name(entry)
        if name is not None:
            self.load_experiment_data(name=name)
        return name

    @check_types
    def get_data_select(self, default: Optional[str] = None, exclude: Optional[list] = None):
        """The data split select (``data_select``): "main", "train", "test" and the extra data."""
        excluded = exclude or []
        items = [name for name in self.ds.get_data_list() if name not in excluded]
        value = default if default in items else (items[0] if items else None)
        if self.data_select is None:
            self.data_select = v.Select(label="Data Split", items=items, v_model=value,
                                        dense=True, outlined=True, hide_details=True,
                                        class_="trelvo-data-select")
        else:
            self.data_select.items = items
            self.data_select.v_model = value
        return self.data_select

    def _feature_names_of(self, data_name) -> Optional[list]:
        """The feature names of data set ``data_name``: the panel's own when it is that one,
        else the registered one's; None when it cannot be read."""
        if self.ds.data is not None and self.ds.name == data_name:
            names = getattr(self.ds, "feature_names", None)
            return None if names is None else list(names)
        try:
            dataset = self._new_dataset()
            dataset.load_registered_data(data_name)
            return list(dataset.feature_names)
        except Exception:  # not readable here: the panel that loads it reports why
            return None

    def _feature_count(self, name: str, version: int):
        """A registered version's feature count, read once (versions registered before the
        features tag tell it only by being loaded)."""
        key = (name, version)
        if key not in self._feature_counts:
            model = load_marked_version(self.model_zoo, name, version)
            self._feature_counts[key] = types.SimpleNamespace(
                n_features_in_=getattr(model, "n_features_in_", None))
        return self._feature_counts[key]

    def _registered_for(self, data_name, feature_names: Optional[list] = None) -> dict:
        """Registered model name -> (the newest version registered for data set ``data_name``,
        whether it takes that data set's features, or ``feature_names`` when given)."""
        if not data_name:
            return {}
        from trelvo.models.model_roster import registered_model_matches

        zoo = self.model_zoo
        if feature_names is None:
            feature_names = self._feature_names_of(data_name)
        found = {}
        for name in list(zoo.list_registered_models()["Name"]):
            versions = zoo.list_registered_models(name=name)
            for version, tags in zip(versions["Version"], versions["Tags"]):
                if isinstance(tags, dict) and tags.get("dataset") == data_name:
                    version = int(version)
                    matches = feature_names is None or registered_model_matches(
                        tags, feature_names,
                        functools.partial(self._feature_count, name, version))
                    found[name] = (version, matches)
                    break
        return found

    def _related_models(self, data_name) -> dict:
        """Registered model name -> the newest version registered for data set ``data_name``,
        of the models that take its features (the others cannot run on it)."""
        return {name: version for name, (version, matches)
                in self._registered_for(data_name).items() if matches}

    def _load_model(self, name: str):
        if name not in self.related_models:
            raise ValueError("Model %r is not registered for data set %r." % (name, self.ds.name))
        model = self.model_zoo.load_registered_model(name=name,
                                                     version=self.related_models[name])
        model.name = registered_name(model.name)
        return model

    @check_types
    def get_model_select(self, relate_data: Optional[str] = None, multiple_select: bool = True):
        """The select of the models registered for data set ``relate_data``.

        None stands for the panel's data set. Sets ``model_list`` (the names),
        ``related_models`` (name -> registered version) and ``models`` (the
        chosen models, loaded, under their registered names; ``model`` is the
        first or None). The first model is chosen. Later calls refresh the same
        ``model_select``; ``multiple_select`` false makes it a one-choice select.
        """
        data_name = self.ds.name if relate_data is None else relate_data
        self.related_models = self._related_models(data_name)
        self.model_list = list(self.related_models)
        chosen = self.model_list[:1]
        if multiple_select:
            if not isinstance(self.model_select, component.SettingMultiSelect):
                self.model_select = component.SettingMultiSelect(
                    label="Select Models", items=self.model_list, v_model=list(chosen),
                    dense=True, outlined=True, hide_details=True, chips=True, small_chips=True,
                    deletable_chips=True, class_="trelvo-model-select")
            else:
                self.model_select.items = self.model_list
                self.model_select.v_models = list(chosen)
        else:
            value = chosen[0] if chosen else None
            if (self.model_select is None
                    or isinstance(self.model_select, component.SettingMultiSelect)):
                self.model_select = v.Select(label="Select Model", items=self.model_list,
                                             v_model=value, dense=True, outlined=True,
                                             hide_details=True, class_="trelvo-model-select")
            else:
                self.model_select.items = self.model_list
                self.model_select.v_model = value
        self.models = [self._load_model(name) for name in chosen]
        self.model = self.models[0] if self.models else None
        return self.model_select

    # -- model choices that follow the registry -----------------------------------------

    def _offer_models(self):
        """Offer ``model_list`` in the model select (a panel with other model selects too)."""
        if self.model_select is not None:
            self.model_select.items = list(self.model_list)

    def reread_models(self, chosen=()) -> bool:
        """Offer the models registered for the panel's data set now: another panel, the
        registry or code may have deleted or registered some since.

        Returns True when one of the ``chosen`` names is gone or registered anew,
        so that what the panel uses has to be committed again.
        """
        data_name = self.ds.name if self.ds.data is not None else ""
        previous, self.related_models = self.related_models, self._related_models(data_name)
        if list(self.related_models) != self.model_list:
            self.model_list = list(self.related_models)
            self._offer_models()
        return any(self.related_models.get(name) != previous.get(name) for name in chosen)

    def follow_registry(self, chosen, recommit, selects=None) -> "RegistryWatch":
        """Keep the panel's model choices in step with the registry.

        ``chosen()`` gives the names of the models the panel uses;
        ``recommit(names)`` makes it use ``names`` instead, those of them still
        registered (none left: the panel shows why it has no model). Each of
        ``selects`` (default: the model select) re-reads the registry when it
        gets the focus, before its menu opens. Call it in ``show_panel``.
        """
        watch = RegistryWatch(self, chosen, recommit)

        def opened(widget, event, data):
            watch.refresh()

        for select in (selects if selects is not None else [self.model_select]):
            select.on_event("focus", opened)
        return watch

    def show_refusal(self, alerts):
        """Show why a choice was refused, in place of the reasons shown for the one before
        (none: they are cleared); the other messages stay."""
        area = self._message_area
        if area is None:
            return
        kept = [w for w in area.children if w not in self._refusal_alerts]
        self._refusal_alerts = list(alerts)
        area.children = kept + self._refusal_alerts

    def get_loading_error(self, model_selected=None, require_protected: bool = False) -> list:
        """Alerts that tell why the panel cannot run on its data set and models; empty when it can.

        ``model_selected`` is the list of chosen model names (an empty list is
        reported); ``require_protected`` asks for protected features.
        """
        messages = []
        if self.ds.data is None:
            if self._splitted and not self.dataset_list:
                messages.append("This workspace has no processed data set with a train/test "
                                "split yet: process and register one in the data processing "
                                "panel first.")
            else:
                messages.append("The data set holds no data: load a data set into the "
                                "workspace first.")
        else:
            if isinstance(model_selected, (list, tuple)):
                if not model_selected:
                    messages.append("No model is selected: choose at least one registered "
                                    "model.")
                for name in model_selected:
                    if name not in self.related_models:
                        messages.append("Model %s is not registered for data set %s."
                                        % (name, self.ds.name))
            if require_protected and not list(self.ds.protected_feature_names or []):
                messages.append("The data set has no protected features: choose them in "
                                "\"Protected Features\" of the data processing panel "
                                "(exp.data_process()), process with \"Register the processed "
                                "data set\" ticked, then pick that data set here.")
        return [v.Alert(type="warning", dense=True, outlined=True, dismissible=True,
                        v_model=True, class_="trelvo-loading-alert ma-2", children=[text])
                for text in messages]

    # -- settings -----------------------------------------------------------------------

    @staticmethod
    def render_param(value, value_type):
        """A setting's value read as ``value_type`` (the text "None" gives None)."""
        return component.convert_value(value, value_type)

    def _check_settings(self):
        if not isinstance(self.param_dict, dict):
            raise TypeError("param_dict must be a dict of tab key to settings, got %s"
                            % type(self.param_dict).__name__)
        for tab, settings in self.param_dict.items():
            if not isinstance(settings, dict):
                raise ValueError("The settings of tab %r must be a dict, got %s"
                                 % (tab, type(settings).__name__))
            for key, desc in settings.items():
                if not isinstance(desc, dict):
                    raise ValueError("Setting %r of tab %r must be a dict, got %s"
                                     % (key, tab, type(desc).__name__))
                missing = [k for k in ("default", "type", "label") if k not in desc]
                if missing:
                    raise ValueError("Setting %r of tab %r lacks %s"
                                     % (key, tab, ", ".join(repr(k) for k in missing)))
                if not callable(desc["type"]):
                    raise ValueError("The type of setting %r of tab %r is not a type: %r"
                                     % (key, tab, desc["type"]))

    def _read_setting(self, desc, raw):
        value = self.render_param(raw, desc["type"])
        info = desc.get("info")
        if isinstance(value, (int, float)) and not isinstance(value, bool) \
                and isinstance(info, dict):
            low, high = info.get("min"), info.get("max")
            if (low is not None and value < low) or (high is not None and value > high):
                raise ValueError("%s must lie between %s and %s." % (desc["label"], low, high))
        return value

    def _build_tab_settings(self, tab):
        widgets = {}
        for key, desc in self.param_dict[tab].items():
            desc["output"] = self._read_setting(desc, desc["default"])
            widget = component.get_param_widget(
                label=str(desc["label"]), default=desc["default"], type=desc["type"],
                info=desc.get("info"), hide_details="auto", class_="trelvo-setting px-1",
                disabled=bool(desc.get("disabled", False)))
            widget.style_ = "min-width: 180px; max-width: 280px"
            widget.on_event("change", self._setting_handler(tab, key))
            widgets[key] = widget
        self._param_widgets[tab] = widgets
        self._apply_controls(tab)

    def _setting_handler(self, tab, key):
        @component.success_message(None)
        def changed(widget, event, data):
            desc = self.param_dict[tab][key]
            if widget.v_model != data:
                widget.v_model = data
            try:
                value = self._read_setting(desc, data)
            except ValueError as exc:
                widget.error_messages = [str(exc)]
                return
            had_error = bool(widget.error_messages)
            widget.error_messages = []
            # a text field reports one edit again when it loses focus after Enter
            if not had_error and "output" in desc and _same_setting(desc["output"], value):
                return
            desc["output"] = value
            self._apply_controls(tab)
            keys = list(self.switch_dict)
            if keys and keys[self._current_tab % len(keys)] == tab:
                record = self.switch_dict[tab]
                if record.get("output_area") and record.get("update_func") is not None:
                    record["update_func"]()
        return changed

    def _apply_controls(self, tab):
        widgets = self._param_widgets.get(tab, {})
        settings = self.param_dict.get(tab, {})
        for key, desc in settings.items():
            if desc.get("hide") and key in widgets:
                widgets[key].hide()
        for key, desc in settings.items():
            control = desc.get("control")
            if not isinstance(control, dict) or key not in widgets:
                continue
            raw = widgets[key].v_model
            current = "None" if raw is None else str(raw)
            for dependent, values in control.items():
                if dependent not in widgets or settings.get(dependent, {}).get("hide"):
                    continue
                if current in [str(x) for x in values]:
                    widgets[dependent].show()
                else:
                    widgets[dependent].hide()

    def sort_out_param(self):
        """Build the setting widgets of ``param_dict`` and put each default under "output"."""
        self._check_settings()
        self._param_widgets = {}
        for tab in self.param_dict:
            self._build_tab_settings(tab)
        self._place_settings()

    @check_types
    def refresh_setting_widgets(self, tab: Optional[str] = None):
        """Redraw the setting widgets of ``tab`` (None: every tab) from their descriptors."""
        self._check_settings()
        if tab is not None and tab not in self.param_dict:
            raise ValueError("There are no settings for tab %r." % tab)
        for key in ([tab] if tab is not None else list(self.param_dict)):
            self._build_tab_settings(key)
        self._place_settings()

    def _current_key(self):
        keys = list(self.switch_dict) or list(self.param_dict or {})
        return keys[self._current_tab % len(keys)] if keys else None

    def _place_settings(self):
        if self._settings_block is None:
            return
        widgets = self._param_widgets.get(self._current_key(), {})
        self._settings_block.children = list(widgets.values())

    # -- sizes and cards ----------------------------------------------------------------

    @check_types
    def flex_width(self, cols: int = 1) -> int:
        """Width in pixels of a chart in one of ``cols`` side-by-side cards."""
        if cols < 1:
            raise ValueError("cols must be at least 1, got %d" % cols)
        return int(self.panel_width / cols) - 40

    @check_types
    def flex_height(self, cols: int = 1, rows: int = 1, ratio: Optional[float] = None) -> int:
        """Height in pixels of a chart in a grid of ``cols`` by ``rows`` cards.

        The height of a row is the panel height shared by the rows, at most
        three quarters of the chart width; ``ratio`` scales it (0.5 keeps it).
        """
        if cols < 1 or rows < 1:
            raise ValueError("cols and rows must be at least 1, got %d and %d" % (cols, rows))
        if ratio is not None and ratio <= 0:
            raise ValueError("ratio must be positive, got %r" % ratio)
        height = min(self.panel_height / rows, self.flex_width(cols) * 0.75)
        if ratio is not None:
            height *= ratio * 2
        return max(100, int(height))

    @check_types
    def display_card(self, output, lg: int = 6, padding_x: bool = False, padding_y: bool = True):
        """A card around ``output`` in a column that takes ``lg`` of 12 on large screens."""
        padding = ("px-2" if padding_x else "px-1") + (" py-2" if padding_y else " py-0")
        return v.Col(cols=12, lg=lg, class_=padding, children=[
            v.Card(outlined=True, class_="pa-2 trelvo-card", style_="overflow-x: auto",
                   children=[output])])

    # -- layout -----------------------------------------------------------------------------

    def _tab_items(self):
        items = []
        for record in self.switch_dict.values():
            children = []
            if record.get("icon"):
                children.append(v.Icon(left=True, small=True, children=[str(record["icon"])]))
            children.append(str(record.get("display_name", "")))
            items.append(v.Tab(children=children, disabled=False))
        return items

    @check_types
    def navigator(self, title: str = "", select_list: Optional[list] = None,
                  tab_area: bool = False, custom_widgets: Optional[list] = None):
        """The panel header: title, selects, optional tab switcher, settings and messages."""
        selects = list(select_list or [])
        self.selected_item.children = self._tab_items()
        self.selected_item.v_model = self._current_tab
        self._settings_block = v.Row(class_="trelvo-settings px-3 pt-2 align-center", children=[])
        self._message_area = v.Html(tag="div", class_="trelvo-messages px-2",
                                    children=[self._notice, self.confirm_dialog])
        parts = [
            v.Html(tag="div", class_="trelvo-progress-area", style_="min-height: 4px",
                   children=[self._progress, self._progress_text]),
            v.Html(tag="div", class_="text-h6 px-3 pt-2 trelvo-title", children=[title]),
            v.Row(class_="px-3 pt-2 align-center", children=[
                v.Col(cols=12, sm=6, md=3, class_="py-1", children=[w]) for w in selects]),
        ]
        if tab_area:
            parts.append(self.selected_item)
        self.param_loc = len(parts)
        parts.append(self._settings_block)
        parts.append(self._message_area)
        parts.append(v.Row(class_="px-3 pb-1 align-center", children=list(custom_widgets or [])))
        self._place_settings()
        return v.Html(tag="div", class_="trelvo-header", children=parts)

    @staticmethod
    def _stylesheet():
        """The dashboard stylesheet as a style element whose rules are its text child."""
        text = load_css().data
        rules = text.split("<style>", 1)[-1].rsplit("</style>", 1)[0]
        return v.Html(tag="style", children=[rules])

    def panel_template(self, navigator):
        """Lay out the panel around ``navigator``; sets ``whole_panel`` and returns it."""
        self._content = v.Html(tag="div", class_="trelvo-content", children=[])
        if self.overflow_y == "visible":
            body_style = "overflow-y: visible"
        else:
            body_style = "overflow-y: %s; max-height: %dpx" % (self.overflow_y,
                                                            self.panel_height + 300)
        body = v.Html(tag="div", class_="trelvo-body px-2 pb-2", style_=body_style,
                      children=[self._content])
        self.whole_panel = v.Card(class_="trelvo-panel", outlined=True,
                                  style_="position: relative", children=[navigator, body,
                                                                         self._stylesheet(),
                                                                         DialogKeys()])
        self._drawn = False
        return self.whole_panel

    # -- tabs -------------------------------------------------------------------------------

    def _show_tab(self, index: int, recompute: bool):
        keys = list(self.switch_dict)
        if not keys:
            return
        if not 0 <= index < len(keys):
            raise ValueError("Tab %d does not exist: the panel has %d tab%s."
                             % (index, len(keys), "" if len(keys) == 1 else "s"))
        key = keys[index]
        record = self.switch_dict[key]
        self._current_tab = index
        if self.selected_item.v_model != index:
            self.selected_item.v_model = index
        self._place_settings()
        self._drawn = True
        try:
            if recompute and record.get("output_area") and record.get("update_func") is not None:
                record["update_func"]()
            else:
                record["panel_func"]()
            self._stale.discard(key)
        finally:
            if self._content is not None:
                self._content.children = list(record.get("output_area") or [])

    @check_types
    def initialize_panel(self, initial_tab_idx: Optional[int] = None):
        """Draw a tab anew (the one on view, or ``initial_tab_idx``) for the current state.

        A tab already drawn is recomputed by its "update_func"; after a change of
        data set, tabs without one are rebuilt from an emptied "output_area".
        Other tabs are recomputed when they are shown next.
        """
        if not self.switch_dict:
            return
        index = self._current_tab if initial_tab_idx is None else initial_tab_idx
        if self._data_changed:
            for record in self.switch_dict.values():
                if record.get("update_func") is None:
                    record["output_area"] = []
            self._data_changed = False
        self._stale = set(self.switch_dict)
        self._show_tab(index, recompute=True)

    def switch_tab_general(self, data):
        """Show the tab that the tab switcher reports (its index; {} is the first tab)."""
        index = _tab_index(data)
        keys = list(self.switch_dict)
        stale = 0 <= index < len(keys) and keys[index] in self._stale
        self._show_tab(index, recompute=stale)

    def _result_on_view(self):
        """The tab on view's "latest_result"; a ``ValueError`` when it has none."""
        key = self._current_key()
        result = self.switch_dict.get(key, {}).get("latest_result") if key is not None else None
        if result is None:
            raise ValueError("The tab on view has no result to register yet.")
        return result

    def register_test_general(self):
        """Register the tab on view's "latest_result" with the workspace.

        The name is the one typed in the register dialog, else the result's key.
        """
        result = self._result_on_view()
        name = component.current_register_name() or getattr(result, "key", None)
        if not name:
            raise ValueError("The result has no key: type a register name.")
        self.experiment.register_testsuite(name, result)

    # -- messages ---------------------------------------------------------------------------

    @contextlib.contextmanager
    def busy_text(self, text: str):
        """Say under the progress bar what the panel computes while the block runs: for a
        computation that can keep the panel busy for long. The text goes when the block ends
        (the one shown before comes back) and at the latest when the handler ends."""
        before = list(self._progress_text.children)
        self._show_progress_text(text)
        try:
            yield
        finally:
            self._show_progress_text(before[0] if before else None)

    def _show_progress_text(self, text):
        if text:
            self._progress_text.children = [str(text)]
            self._progress_text.class_ = _PROGRESS_TEXT
        elif self._progress_text.children:
            self._progress_text.children = []
            self._progress_text.class_ = _PROGRESS_TEXT_HIDDEN

    def notify(self, text: str, color: str = "success"):
        """Show ``text`` in the panel's snackbar."""
        self._notice.children = [str(text)]
        self._notice.color = color
        self._notice.v_model = False
        self._notice.v_model = True

    def _show_error(self, exc):
        message = str(exc)
        text = "%s: %s" % (type(exc).__name__, message) if message else type(exc).__name__
        alert = v.Alert(type="error", dense=True, dismissible=True, v_model=True,
                        class_="trelvo-error ma-1", children=[text])
        kept = [w for w in self._message_area.children if w not in self._error_alerts]
        self._message_area.children = kept + [alert]
        self._error_alerts = [alert]

    def refusals_beside(self, note, *controls, fallback=None):
        """Show what the event handlers of ``controls`` refuse in ``note``, placed beside them.

        A ``ValueError`` of such a handler is a refusal of what the user gave: its message
        alone (no exception class) shows in ``note`` instead of the alerts at the top of the
        panel. Every success of a handler of the panel clears the notes.

        A refusal never goes to a note out of sight, inside a dialog of the panel that is
        closed: it goes to ``fallback`` then (a note that its owner clears, such as the
        one beside a run's status), or without one to the alerts at the top.
        """
        for control in controls:
            self._refusal_notes[id(control)] = (control, note)
        if fallback is not None:
            self._fallback_notes[id(note)] = fallback
        return note

    def _note_for(self, owner):
        entry = self._refusal_notes.get(id(owner)) if owner is not None else None
        note = entry[1] if entry is not None and entry[0] is owner else None
        if note is not None and self._in_closed_dialog(note):
            return self._fallback_notes.get(id(note))
        return note

    def _in_closed_dialog(self, widget) -> bool:
        """Whether ``widget`` lies inside a dialog of the panel that is closed."""
        roots = [self.whole_panel] + [record.get("output_area") or []
                                      for record in self.switch_dict.values()
                                      if isinstance(record, dict)]
        stack, seen = [(root, False) for root in roots if root is not None], set()
        while stack:
            node, closed = stack.pop()
            if isinstance(node, (list, tuple)):
                stack.extend((item, closed) for item in node)
                continue
            if not isinstance(node, ipywidgets.Widget) or id(node) in seen:
                continue
            if node is widget:
                return closed
            seen.add(id(node))
            # A dialog's content is out of sight while it is closed; its activator is not.
            inner = closed or (isinstance(node, v.Dialog) and not node.v_model)
            children = getattr(node, "children", None)
            if isinstance(children, (list, tuple)):
                stack.extend((child, inner) for child in children)
            elif isinstance(children, ipywidgets.Widget):
                stack.append((children, inner))
            slots = getattr(node, "v_slots", None)
            if isinstance(slots, (list, tuple)):
                stack.extend((slot.get("children"), closed) for slot in slots
                             if isinstance(slot, dict))
        return False

    def _clear_notes(self):
        # A fallback note belongs to a status that its owner clears.
        kept = {id(note) for note in self._fallback_notes.values()}
        for _, note in self._refusal_notes.values():
            if note.v_model and id(note) not in kept:
                note.clear()

    def confirm_delete(self, item, resets=None, on_confirm=None):
        """Ask before deleting ``item``; ``on_confirm()`` runs only if the user confirms.

        ``resets`` names (a text or a list of texts) what else the deletion resets.
        The deletion runs in the guard and reports "Deleted <item>".
        """
        if not callable(on_confirm):
            raise TypeError("on_confirm must be callable, got %s" % type(on_confirm).__name__)
        item_text = component.join_names(item)
        self._suppress_success = True
        self.confirm_dialog.ask(item, resets=resets,
                                on_confirm=self.guard(on_confirm, success="Deleted " + item_text))

    # -- the guard ----------------------------------------------------------------------------

    def guard(self, func, success=None):
        """``func`` run in the panel's guard; ``success`` is the snackbar text when it succeeds.

        Called from within a guarded handler, ``func`` just runs: its error goes
        to that handler, and its success text replaces the handler's own.
        """
        return self._guarded(func, success, event=False)

    def _guarded(self, func, success, event, control=None):
        panel = weakref.ref(self)

        @functools.wraps(func)
        def guarded(*args, **kwargs):
            owner = panel()
            if owner is None:
                return func(*args, **kwargs)
            with _on_store_of(owner.experiment):
                return owner._run_guarded(func, args, kwargs, success, event, control)

        guarded._trelvo_guarded = True
        return guarded

    def _busy_buttons(self):
        if self.whole_panel is None:
            return []
        return [w for w in _walk([self.whole_panel]) if isinstance(w, v.Btn) and not w.disabled]

    def _show_failure(self, exc):
        self.last_error = exc
        logger.error("A handler of %s failed", type(self).__name__, exc_info=exc)
        self._show_error(exc)

    def _run_guarded(self, func, args, kwargs, success, event=False, control=None):
        if self._guard_depth:
            if event and self._message_area is not None:
                # Another event handled while a handler waits (a file read pumps
                # the kernel's messages): its failure is its own.
                try:
                    return func(*args, **kwargs)
                except Exception as exc:
                    self._show_failure(exc)
                    return None
            result = func(*args, **kwargs)
            text = success() if callable(success) else success
            if text:
                self._pending_success = text
            return result
        if self.whole_panel is None:
            self._guard_depth += 1
            try:
                return func(*args, **kwargs)
            finally:
                self._guard_depth -= 1
        self._guard_depth += 1
        self._pending_success = None
        self._suppress_success = False
        self._progress.class_ = "trelvo-progress trelvo-busy"
        buttons = self._busy_buttons()
        # what the handler itself writes into a held button's ``disabled`` wins at the end
        wanted, held = {}, _hold_buttons(buttons)
        for button in buttons:
            button.disabled = True
        held.recording = wanted
        followed = False
        try:
            # An action on a data set registered anew since the panel loaded it would run on
            # what is no longer there: the panel loads the new one instead (the data set
            # select's own change loads it anyway).
            if (control is not None and control is not self.dataset_select
                    and self.dataset_replaced()):
                followed = True
                self._follow_replacement()
                result = None
            else:
                result = func(*args, **kwargs)
        except Exception as exc:  # shown in the panel; the handler's caller is the widget library
            if self._message_area is None:
                self.last_error = exc
                raise
            note = self._note_for(control)
            if note is not None and isinstance(exc, ValueError):
                self.last_error = exc
                note.refuse(str(exc) or "This value is refused.")
            else:
                self._show_failure(exc)
            result = None
        else:
            if not followed:
                self._clear_notes()
                self._clear_replacement_alerts()
                text = self._pending_success or (success() if callable(success) else success)
                if text and not self._suppress_success:
                    self.notify(text)
        finally:
            held.release()
            for button in buttons:
                button.disabled = wanted.get(id(button), False)
            self._progress.class_ = "trelvo-progress d-none"
            self._show_progress_text(None)
            self._pending_success = None
            self._suppress_success = False
            self._guard_depth -= 1
        self.adopt_handlers()
        return result

    def _wrap_handler(self, callback, event, control=None):
        default = _DONE if event.split(".")[0] == "click" else None
        return self._guarded(callback, getattr(callback, component.SUCCESS_ATTR, default),
                             event=True, control=control)

    def adopt_handlers(self):
        """Put every event handler of the panel's widgets under the guard."""
        roots = [self.whole_panel]
        for record in self.switch_dict.values():
            roots.append(record.get("output_area") or [])
        for widgets in self._param_widgets.values():
            roots.extend(widgets.values())
        for widget in _walk([r for r in roots if r is not None]):
            if isinstance(widget, component.RegisterPopup):
                self._bind_register_popup(widget)
            handlers = getattr(widget, "_event_handlers_map", None)
            if isinstance(handlers, dict):
                for event, dispatcher in handlers.items():
                    callbacks = list(dispatcher.callbacks)
                    if any(not getattr(c, "_trelvo_guarded", False) for c in callbacks):
                        dispatcher.callbacks = [
                            c if getattr(c, "_trelvo_guarded", False)
                            else self._wrap_handler(c, event, widget) for c in callbacks]
            if isinstance(widget, ipyvue.VueTemplate):
                for name, value in list(vars(widget).items()):
                    if (name.startswith("vue_") and callable(value)
                            and not getattr(value, "_trelvo_guarded", False)):
                        setattr(widget, name, self._wrap_handler(
                            value, "click" if "click" in name else name, widget))

    def _bind_register_popup(self, popup):
        """A press of the panel's Register with no result on view is refused beside the
        button, before a name is asked for; so is what registering refuses."""
        if getattr(popup, "check", None) is not None or not hasattr(popup, "note"):
            return
        self.refusals_beside(popup.note, popup.button, popup.confirm)
        panel = weakref.ref(self)

        def check():
            owner = panel()
            if owner is not None:
                owner._result_on_view()

        popup.check = check

    def _after_show(self):
        if (self.whole_panel is not None and not self._drawn and self.switch_dict
                and self._content is not None and not self._content.children):
            self._show_tab(0, recompute=False)
        self.adopt_handlers()


class RegistryWatch:
    """The model choices of a panel, re-read from the registry before they are used.

    Built by ``BasePanel.follow_registry``.
    """

    def __init__(self, panel, chosen, recommit):
        self.panel = panel
        self._chosen = chosen
        self._recommit = recommit

    def chosen(self) -> list:
        return [name for name in (self._chosen() or []) if name is not None]

    def stale(self) -> bool:
        """Re-read the registry; True when a model in use is gone or registered anew."""
        return self.panel.reread_models(self.chosen())

    def recommit(self):
        """Use the models in use that are still registered."""
        related = self.panel.related_models
        self._recommit([name for name in self.chosen() if name in related])

    def refresh(self) -> bool:
        """Bring the choices up to date; True when what the panel uses had to be committed anew."""
        if self.stale():
            self.recommit()
            return True
        return False

    def before_choice(self, names):
        """Re-read the registry before the choice ``names`` is checked. When a model in use
        is gone and the choice will be refused, the remaining ones are committed first,
        so that the refusal goes back to a selection that holds no model gone."""
        if self.stale() and self.panel.get_loading_error(model_selected=list(names)):
            self.recommit()
