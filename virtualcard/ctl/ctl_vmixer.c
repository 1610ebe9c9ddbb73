/*
 * vmixer: an ALSA control plug-in that plays a sound card's mixer.
 *
 * Its elements come from the configuration, so one plug-in serves every
 * card layout a test needs, and it writes the value of every element to a
 * state file after each change, so a test can see what a program set.
 *
 *   ctl_type.vmixer { lib "/path/to/libasound_module_ctl_vmixer.so" }
 *   ctl.default {
 *       type vmixer
 *       name "Virtual Card"          # card name
 *       state "/tmp/card.state"      # optional
 *       controls [
 *           { name "Master Playback Volume" count 2 min 0 max 31 value 20 }
 *           { name "Master Playback Switch" type boolean value 1 }
 *           { name "Capture Source" type enumerated count 2
 *             items [ "Mic" "Line" ] value 0 }
 *           { name "Capture Volume" count 2 min 0 max 15 fail true }
 *       ]
 *   }
 *
 * A control's type is integer (the default), boolean or enumerated; index,
 * count (1), min (0), max (1), step (0) and value (min, for every channel)
 * may be given; an integer's dbmin and dbmax (hundredths of a dB, as ALSA's
 * TLV gives them) make it a volume with a dB range from the bottom step to
 * the top. "fail true" makes every write to it fail with -EIO, as a
 * card that refuses a setting. A write outside the range fails with
 * -EINVAL, as most drivers do. The state file holds one line per element,
 * "name=v0 v1 ..." ("name,index=..." for an index above 0), enumerated
 * values as item numbers; it is first written at the first change.
 */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#define MAXVALUES 32
#define NAMELEN 44	/* an element name's room in the kernel's id */

struct velem {
	char name[NAMELEN];
	unsigned int index;
	int type;
	unsigned int count;
	long min, max, step;
	long value[MAXVALUES];
	unsigned int nitems;
	char **items;
	int fail;
	int has_db;
	long dbmin, dbmax;
};

struct vmixer {
	snd_ctl_ext_t ext;
	struct velem *elems;
	unsigned int nelems;
	char *state;
};

static void free_mixer(struct vmixer *vm)
{
	unsigned int i, k;

	for (i = 0; i < vm->nelems; i++) {
		for (k = 0; k < vm->elems[i].nitems; k++)
			free(vm->elems[i].items[k]);
		free(vm->elems[i].items);
	}
	free(vm->elems);
	free(vm->state);
	if (vm->ext.poll_fd >= 0)
		close(vm->ext.poll_fd);
	free(vm);
}

static void vm_close(snd_ctl_ext_t *ext)
{
	free_mixer(ext->private_data);
}

static int vm_elem_count(snd_ctl_ext_t *ext)
{
	struct vmixer *vm = ext->private_data;
	return (int)vm->nelems;
}

static int vm_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id)
{
	struct vmixer *vm = ext->private_data;

	if (offset >= vm->nelems)
		return -EINVAL;
	snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
	snd_ctl_elem_id_set_name(id, vm->elems[offset].name);
	snd_ctl_elem_id_set_index(id, vm->elems[offset].index);
	return 0;
}

static snd_ctl_ext_key_t vm_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id)
{
	struct vmixer *vm = ext->private_data;
	unsigned int numid = snd_ctl_elem_id_get_numid(id);
	unsigned int i;

	if (numid > 0 && numid <= vm->nelems)
		return numid - 1;
	for (i = 0; i < vm->nelems; i++)
		if (strcmp(vm->elems[i].name, snd_ctl_elem_id_get_name(id)) == 0 &&
		    vm->elems[i].index == snd_ctl_elem_id_get_index(id))
			return i;
	return SND_CTL_EXT_KEY_NOT_FOUND;
}

static int vm_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type,
			    unsigned int *acc, unsigned int *count)
{
	struct vmixer *vm = ext->private_data;

	if (key >= vm->nelems)
		return -EINVAL;
	*type = vm->elems[key].type;
	*acc = SND_CTL_EXT_ACCESS_READWRITE;
	if (vm->elems[key].has_db)
		*acc |= SND_CTL_EXT_ACCESS_TLV_READ | SND_CTL_EXT_ACCESS_TLV_CALLBACK;
	*count = vm->elems[key].count;
	return 0;
}

/* A dB range from the bottom step to the top, the TLV a card's volume gives. */
static int vm_tlv(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int op_flag, unsigned int numid,
		  unsigned int *tlv, unsigned int tlv_size)
{
	struct vmixer *vm = ext->private_data;

	(void)numid;
	if (key >= vm->nelems || !vm->elems[key].has_db || op_flag != 0)
		return -ENXIO;
	if (tlv_size < 4 * sizeof(unsigned int))
		return -ENOMEM;
	tlv[0] = SND_CTL_TLVT_DB_MINMAX;
	tlv[1] = 2 * sizeof(unsigned int);
	tlv[2] = (unsigned int)vm->elems[key].dbmin;
	tlv[3] = (unsigned int)vm->elems[key].dbmax;
	return 0;
}

static int vm_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin,
			       long *imax, long *istep)
{
	struct vmixer *vm = ext->private_data;

	if (key >= vm->nelems)
		return -EINVAL;
	*imin = vm->elems[key].min;
	*imax = vm->elems[key].max;
	*istep = vm->elems[key].step;
	return 0;
}

static int vm_get_enumerated_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key,
				  unsigned int *items)
{
	struct vmixer *vm = ext->private_data;

	if (key >= vm->nelems)
		return -EINVAL;
	*items = vm->elems[key].nitems;
	return 0;
}

static int vm_get_enumerated_name(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int item,
				  char *name, size_t name_max_len)
{
	struct vmixer *vm = ext->private_data;

	if (key >= vm->nelems || item >= vm->elems[key].nitems)
		return -EINVAL;
	snprintf(name, name_max_len, "%s", vm->elems[key].items[item]);
	return 0;
}

static int vm_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
	struct vmixer *vm = ext->private_data;

	if (key >= vm->nelems)
		return -EINVAL;
	memcpy(value, vm->elems[key].value, vm->elems[key].count * sizeof(long));
	return 0;
}

static int vm_read_enumerated(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int *items)
{
	struct vmixer *vm = ext->private_data;
	unsigned int i;

	if (key >= vm->nelems)
		return -EINVAL;
	for (i = 0; i < vm->elems[key].count; i++)
		items[i] = (unsigned int)vm->elems[key].value[i];
	return 0;
}

/* Written whole to a fresh file that then replaces the old one, so a
 * reader never sees half a state. */
static void save_state(struct vmixer *vm)
{
	char tmp[4096];
	unsigned int i, k;
	FILE *f;

	if (vm->state == NULL)
		return;
	snprintf(tmp, sizeof tmp, "%s.tmp", vm->state);
	f = fopen(tmp, "w");
	if (f == NULL)
		return;
	for (i = 0; i < vm->nelems; i++) {
		struct velem *e = &vm->elems[i];
		if (e->index)
			fprintf(f, "%s,%u=", e->name, e->index);
		else
			fprintf(f, "%s=", e->name);
		for (k = 0; k < e->count; k++)
			fprintf(f, k ? " %ld" : "%ld", e->value[k]);
		fputc('\n', f);
	}
	if (fclose(f) == 0)
		rename(tmp, vm->state);
}

static int store(struct vmixer *vm, snd_ctl_ext_key_t key, const long *value)
{
	struct velem *e;
	unsigned int i;
	int changed = 0;

	if (key >= vm->nelems)
		return -EINVAL;
	e = &vm->elems[key];
	if (e->fail)
		return -EIO;
	for (i = 0; i < e->count; i++)
		if (value[i] < e->min || value[i] > e->max)
			return -EINVAL;
	for (i = 0; i < e->count; i++) {
		changed |= e->value[i] != value[i];
		e->value[i] = value[i];
	}
	save_state(vm);
	return changed;
}

static int vm_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
	return store(ext->private_data, key, value);
}

static int vm_write_enumerated(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int *items)
{
	long value[MAXVALUES];
	unsigned int i;
	struct vmixer *vm = ext->private_data;

	if (key >= vm->nelems)
		return -EINVAL;
	for (i = 0; i < vm->elems[key].count; i++)
		value[i] = items[i];
	return store(vm, key, value);
}

static void vm_subscribe_events(snd_ctl_ext_t *ext, int subscribe)
{
	(void)ext;
	(void)subscribe;
}

/* No element changes behind the program's back, so there is never an
 * event; alsa-lib loops on read_event until it says so. */
static int vm_read_event(snd_ctl_ext_t *ext, snd_ctl_elem_id_t *id, unsigned int *event_mask)
{
	(void)ext;
	(void)id;
	(void)event_mask;
	return -EAGAIN;
}

static const snd_ctl_ext_callback_t vm_callback = {
	.close = vm_close,
	.elem_count = vm_elem_count,
	.elem_list = vm_elem_list,
	.find_elem = vm_find_elem,
	.get_attribute = vm_get_attribute,
	.get_integer_info = vm_get_integer_info,
	.get_enumerated_info = vm_get_enumerated_info,
	.get_enumerated_name = vm_get_enumerated_name,
	.read_integer = vm_read_integer,
	.read_enumerated = vm_read_enumerated,
	.write_integer = vm_write_integer,
	.write_enumerated = vm_write_enumerated,
	.subscribe_events = vm_subscribe_events,
	.read_event = vm_read_event,
};

static int get_long(snd_config_t *n, const char *id, long *v)
{
	if (snd_config_get_integer(n, v) == 0)
		return 0;
	SNDERR("vmixer: %s must be an integer", id);
	return -EINVAL;
}

static int parse_items(snd_config_t *conf, struct velem *e)
{
	snd_config_iterator_t i, next;
	unsigned int n = 0;

	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("vmixer: items must be a list");
		return -EINVAL;
	}

	snd_config_for_each(i, next, conf)
		n++;
	e->items = calloc(n ? n : 1, sizeof(char *));
	if (e->items == NULL)
		return -ENOMEM;
	snd_config_for_each(i, next, conf) {
		const char *s;
		if (snd_config_get_string(snd_config_iterator_entry(i), &s) < 0) {
			SNDERR("vmixer: items must be strings");
			return -EINVAL;
		}
		e->items[e->nitems] = strdup(s);
		if (e->items[e->nitems] == NULL)
			return -ENOMEM;
		e->nitems++;
	}
	return 0;
}

static int parse_elem(snd_config_t *conf, struct velem *e)
{
	snd_config_iterator_t i, next;
	long value = 0, v;
	int have_value = 0, have_max = 0, err;
	unsigned int k;

	/* alsa-lib asserts when asked to walk anything but a compound. */
	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("vmixer: each control is { name ... }");
		return -EINVAL;
	}
	e->type = SND_CTL_ELEM_TYPE_INTEGER;
	e->count = 1;
	e->max = 1;
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id, *s;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (strcmp(id, "name") == 0) {
			if (snd_config_get_string(n, &s) < 0)
				return -EINVAL;
			snprintf(e->name, sizeof e->name, "%s", s);
		} else if (strcmp(id, "type") == 0) {
			if (snd_config_get_string(n, &s) < 0)
				return -EINVAL;
			if (strcmp(s, "integer") == 0)
				e->type = SND_CTL_ELEM_TYPE_INTEGER;
			else if (strcmp(s, "boolean") == 0)
				e->type = SND_CTL_ELEM_TYPE_BOOLEAN;
			else if (strcmp(s, "enumerated") == 0)
				e->type = SND_CTL_ELEM_TYPE_ENUMERATED;
			else {
				SNDERR("vmixer: unknown type %s", s);
				return -EINVAL;
			}
		} else if (strcmp(id, "items") == 0) {
			if ((err = parse_items(n, e)) < 0)
				return err;
		} else if (strcmp(id, "fail") == 0) {
			if ((err = snd_config_get_bool(n)) < 0)
				return err;
			e->fail = err;
		} else {
			if ((err = get_long(n, id, &v)) < 0)
				return err;
			if (strcmp(id, "index") == 0)
				e->index = (unsigned int)v;
			else if (strcmp(id, "count") == 0)
				e->count = (unsigned int)v;
			else if (strcmp(id, "min") == 0)
				e->min = v;
			else if (strcmp(id, "max") == 0)
				e->max = v, have_max = 1;
			else if (strcmp(id, "step") == 0)
				e->step = v;
			else if (strcmp(id, "dbmin") == 0)
				e->dbmin = v, e->has_db = 1;
			else if (strcmp(id, "dbmax") == 0)
				e->dbmax = v, e->has_db = 1;
			else if (strcmp(id, "value") == 0)
				value = v, have_value = 1;
			else {
				SNDERR("vmixer: unknown field %s", id);
				return -EINVAL;
			}
		}
	}
	if (e->name[0] == '\0' || e->count < 1 || e->count > MAXVALUES) {
		SNDERR("vmixer: a control needs a name and a count of 1 to %d", MAXVALUES);
		return -EINVAL;
	}
	if (e->type == SND_CTL_ELEM_TYPE_BOOLEAN) {
		e->min = 0;
		e->max = 1;
	} else if (e->type == SND_CTL_ELEM_TYPE_ENUMERATED) {
		if (e->nitems == 0) {
			SNDERR("vmixer: %s needs items", e->name);
			return -EINVAL;
		}
		e->min = 0;
		e->max = (long)e->nitems - 1;
	} else if (!have_max) {
		e->max = e->min + 1;
	}
	if (!have_value)
		value = e->min;
	if (value < e->min || value > e->max) {
		SNDERR("vmixer: value of %s is out of range", e->name);
		return -EINVAL;
	}
	for (k = 0; k < e->count; k++)
		e->value[k] = value;
	return 0;
}

static int parse_controls(snd_config_t *conf, struct vmixer *vm)
{
	snd_config_iterator_t i, next;
	unsigned int n = 0;
	int err;

	if (snd_config_get_type(conf) != SND_CONFIG_TYPE_COMPOUND) {
		SNDERR("vmixer: controls must be a list");
		return -EINVAL;
	}
	snd_config_for_each(i, next, conf)
		n++;
	vm->elems = calloc(n ? n : 1, sizeof(struct velem));
	if (vm->elems == NULL)
		return -ENOMEM;
	snd_config_for_each(i, next, conf) {
		/* Counted before parsing, so that a failure frees what it got. */
		vm->nelems++;
		if ((err = parse_elem(snd_config_iterator_entry(i), &vm->elems[vm->nelems - 1])) < 0)
			return err;
	}
	return 0;
}

SND_CTL_PLUGIN_DEFINE_FUNC(vmixer)
{
	snd_config_iterator_t i, next;
	struct vmixer *vm;
	const char *cardname = "Virtual Card";
	int err;

	(void)root;
	vm = calloc(1, sizeof *vm);
	if (vm == NULL)
		return -ENOMEM;
	vm->ext.poll_fd = -1;

	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id, *s;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
			continue;
		if (strcmp(id, "name") == 0 && snd_config_get_string(n, &s) == 0) {
			cardname = s;
		} else if (strcmp(id, "state") == 0 && snd_config_get_string(n, &s) == 0) {
			vm->state = strdup(s);
			if (vm->state == NULL) {
				err = -ENOMEM;
				goto error;
			}
		} else if (strcmp(id, "controls") == 0) {
			if ((err = parse_controls(n, vm)) < 0)
				goto error;
		} else {
			SNDERR("vmixer: unknown field %s", id);
			err = -EINVAL;
			goto error;
		}
	}

	/* alsa-lib polls this descriptor for events; it never becomes ready. */
	vm->ext.poll_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (vm->ext.poll_fd < 0) {
		err = -errno;
		goto error;
	}
	vm->ext.version = SND_CTL_EXT_VERSION;
	vm->ext.card_idx = 0;
	snprintf(vm->ext.id, sizeof vm->ext.id, "vmixer");
	snprintf(vm->ext.driver, sizeof vm->ext.driver, "vmixer");
	snprintf(vm->ext.name, sizeof vm->ext.name, "%s", cardname);
	snprintf(vm->ext.longname, sizeof vm->ext.longname, "%s", cardname);
	snprintf(vm->ext.mixername, sizeof vm->ext.mixername, "%s", cardname);
	vm->ext.callback = &vm_callback;
	vm->ext.tlv.c = vm_tlv;
	vm->ext.private_data = vm;

	err = snd_ctl_ext_create(&vm->ext, name, mode);
	if (err < 0)
		goto error;
	*handlep = vm->ext.handle;
	return 0;

error:
	free_mixer(vm);
	return err;
}

SND_CTL_PLUGIN_SYMBOL(vmixer);
