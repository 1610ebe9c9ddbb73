/*
 * The virtual mixer's configuration on any text: the plug-in opens or
 * refuses it without a fault, and a card it opens holds what its
 * configuration allows (a name, a count of 1 to 32 values, each value
 * within its range, an item name for every item).
 */
#include "ctl_vmixer.c"
#include "fuzzconf.h"

static void check_card(snd_ctl_t *ctl)
{
	snd_ctl_elem_list_t *list;
	snd_ctl_elem_info_t *info;
	snd_ctl_elem_value_t *value;
	unsigned int n, i, k;

	snd_ctl_elem_list_alloca(&list);
	snd_ctl_elem_info_alloca(&info);
	snd_ctl_elem_value_alloca(&value);
	if (snd_ctl_elem_list(ctl, list) < 0)
		abort();
	n = snd_ctl_elem_list_get_count(list);
	if (snd_ctl_elem_list_alloc_space(list, n) < 0 || snd_ctl_elem_list(ctl, list) < 0)
		abort();
	for (i = 0; i < snd_ctl_elem_list_get_used(list); i++) {
		snd_ctl_elem_info_set_numid(info, snd_ctl_elem_list_get_numid(list, i));
		if (snd_ctl_elem_info(ctl, info) < 0)
			abort();
		unsigned int count = snd_ctl_elem_info_get_count(info);
		if (count < 1 || count > MAXVALUES || snd_ctl_elem_info_get_name(info)[0] == '\0')
			abort();
		/* A dB range reads back as one, in the room given it. */
		if (snd_ctl_elem_info_is_tlv_readable(info)) {
			snd_ctl_elem_id_t *id;
			unsigned int tlv[16];
			snd_ctl_elem_id_alloca(&id);
			snd_ctl_elem_info_get_id(info, id);
			if (snd_ctl_elem_tlv_read(ctl, id, tlv, sizeof tlv) < 0 ||
			    tlv[0] != SND_CTL_TLVT_DB_MINMAX || tlv[1] != 2 * sizeof(unsigned int))
				abort();
		}
		snd_ctl_elem_value_set_numid(value, snd_ctl_elem_list_get_numid(list, i));
		if (snd_ctl_elem_read(ctl, value) < 0)
			abort();
		switch (snd_ctl_elem_info_get_type(info)) {
		case SND_CTL_ELEM_TYPE_INTEGER:
			for (k = 0; k < count; k++) {
				long v = snd_ctl_elem_value_get_integer(value, k);
				if (v < snd_ctl_elem_info_get_min(info) || v > snd_ctl_elem_info_get_max(info))
					abort();
			}
			break;
		case SND_CTL_ELEM_TYPE_ENUMERATED: {
			unsigned int items = snd_ctl_elem_info_get_items(info);
			for (k = 0; k < count; k++)
				if (snd_ctl_elem_value_get_enumerated(value, k) >= items)
					abort();
			for (k = 0; k < items; k++) {
				snd_ctl_elem_info_set_item(info, k);
				if (snd_ctl_elem_info(ctl, info) < 0)
					abort();
			}
			break;
		}
		default:
			break;
		}
	}
	snd_ctl_elem_list_free_space(list);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	snd_config_t *top;
	snd_ctl_t *ctl = NULL;

	/* A card's state file would be written on a change; none is made. */
	if (fuzz_load_conf(data, size, &top) == 0 &&
	    _snd_ctl_vmixer_open(&ctl, "fuzz", top, top, 0) == 0) {
		check_card(ctl);
		snd_ctl_close(ctl);
	}
	snd_config_delete(top);
	return 0;
}
